// A module that reaches files by path in every form the check knows, beside mentions that do not count.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

/* open("a", O_NOFOLLOW) in a block comment */
int ReachByPath(const char* path, std::vector<int>& v, Folder& folder, const FencePtr& fence) {
  const char* text = "unlink(path) O_NOFOLLOW in a string";  // fs::remove_all(path) in a comment
  int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0644);
  FILE* f = std::fopen(path, "r");
  ::unlink(path);
  rename(path, "b");
  mkdir(path, 0755);
  std::ofstream out(path);
  fs::remove_all(path);
  for (auto& e : std::filesystem::directory_iterator(path)) (void)e;
  auto bytes = files::ReadFile(path);
  out.open(path);                               // a member: its stream was counted above
  folder.Rename("a", "b");                      // the kit's own
  confined::Rename(folder, "a", folder, "b");   // the kit's own
  v.erase(std::remove(v.begin(), v.end(), 0), v.end());
  auto fenced = confined::Folder::OpenRoot(path, fence);   // a user's folder, through the fence
  auto unfenced = confined::Folder::OpenServerFolder(path);
  auto text = confined::ReadServerFile(path, "a");
  return fd + (f != nullptr) + (text != nullptr);
}
