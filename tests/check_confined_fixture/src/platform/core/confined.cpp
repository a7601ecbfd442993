// The kit itself may use the flag.
#include <fcntl.h>

int OpenBelow(int dir, const char* name) { return openat(dir, name, O_RDONLY | O_NOFOLLOW); }
