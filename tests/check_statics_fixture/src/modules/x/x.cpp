// A file of every kind of static the check tells apart.
#include <map>
#include <mutex>
#include <string>

namespace x {

constexpr int kLimit = 3;                                 // immutable
const std::map<std::string, int> kTable{{"a", 1}};        // immutable
std::mutex g_mu;                                          // mutable: found
std::map<int, std::string> g_names{{1, "a"}};             // mutable: found
int Count(const std::string& text);                       // a function

struct Holder {
  static constexpr int kSize = 2;                         // immutable
  static std::map<int, int> cache;                        // mutable: found
  int per_object = 0;                                     // not a static
  static int Size() { return kSize; }
};

int Count(const std::string& text) {
  static const std::string kPrefix = "p";                 // immutable
  static int calls = 0;                                   // mutable: found
  auto s = "static int not_code = 0;";
  return static_cast<int>(text.size()) + ++calls + (s != nullptr);
}

}  // namespace x
