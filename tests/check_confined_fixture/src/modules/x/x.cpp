// A module with a guard of its own beside mentions that do not count.
#include <fcntl.h>

/* O_NOFOLLOW in a block comment */
int OpenOwn(const char* path) {
  const char* text = "O_NOFOLLOW in a string";  // O_NOFOLLOW in a comment
  return open(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0644) + (text != nullptr);
}
