// A module that starts programs and makes temporaries in every form the check knows, beside
// mentions that do not count.
#include <stdio.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>

extern char** environ;

/* popen("ls", "r") and mkstemp(name) in a block comment */
int StartAndSpill(char* name, Runner& runner, char* const* argv) {
  const char* text = "system(\"ls\") environ getenv(\"TMPDIR\") in a string";  // fork() in a comment
  pid_t pid = fork();
  ::execvp(argv[0], argv);
  FILE* p = popen("ls", "r");
  int status = std::system("ls");
  char** all = environ;
  int fd = mkstemp(name);
  FILE* t = std::tmpfile();
  auto shared = std::filesystem::temp_directory_path();
  const char* tmp = std::getenv("TMPDIR");
  runner.system("ls");                         // a member: no C call
  process::Run(ctx, options);                  // the process layer's own
  const char* home = std::getenv("HOME");      // no temporary folder
  return pid + fd + status + (p != nullptr) + (t != nullptr) + (all != nullptr) + (tmp != home);
}
