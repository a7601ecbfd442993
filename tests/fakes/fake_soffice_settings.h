#pragma once
// What the stand-in office program (fake_soffice) is told for one test. It gets no variable of
// the server's environment, so it reads its FAKE_SOFFICE_* settings from "fake_soffice.env" in
// its TMPDIR, the server's private folder (<data folder>/cache/tmp). A setting holds while its
// object lives; the one it replaced comes back after.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace orv::test {

class FakeOfficeSetting {
 public:
  FakeOfficeSetting(const std::string& data_dir, std::string name, const std::string& value)
      : file_(data_dir + "/cache/tmp/fake_soffice.env"), name_(std::move(name)) {
    auto settings = Read();
    if (auto it = settings.find(name_); it != settings.end()) old_ = it->second;
    settings[name_] = value;
    Write(settings);
  }
  ~FakeOfficeSetting() {
    auto settings = Read();
    if (old_) settings[name_] = *old_;
    else settings.erase(name_);
    Write(settings);
  }
  FakeOfficeSetting(const FakeOfficeSetting&) = delete;
  FakeOfficeSetting& operator=(const FakeOfficeSetting&) = delete;

 private:
  std::map<std::string, std::string> Read() const {
    std::map<std::string, std::string> settings;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
      settings[line.substr(0, eq)] = value;
    }
    return settings;
  }
  void Write(const std::map<std::string, std::string>& settings) const {
    std::filesystem::create_directories(std::filesystem::path(file_).parent_path());
    std::ostringstream text;
    for (const auto& [name, value] : settings) text << name << "='" << value << "'\n";
    std::ofstream(file_, std::ios::trunc) << text.str();
  }

  std::string file_;
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace orv::test
