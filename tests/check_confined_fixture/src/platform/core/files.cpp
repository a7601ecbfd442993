// An allowed file: its calls are not listed.
#include <fstream>
std::ifstream Open(const char* path) { return std::ifstream(path); }
