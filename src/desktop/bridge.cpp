// The bridge's one entry: a method name and its JSON arguments in, a JSON result or an error
// text out.
#include <climits>
#include <cmath>
#include <map>

#include "desktop/app.h"

namespace orv::desktop {

namespace {

// The arguments of one call, read by position; a missing or mistyped one fails the call.
class Args {
 public:
  // Keeps a view of the name and a reference to the arguments, not copies, so an Args must not
  // outlive the call it was built for. Call passes a temporary, which lives until the handler has
  // returned.
  Args(std::string_view method, const Json& args) : method_(method), args_(args) {}

  // Like its siblings, takes a position counted from zero and gives either the value or the error
  // built by Bad, so a handler has to test the result before it dereferences it. A number is not
  // turned into a text.
  Result<std::string> Text(size_t i) const {
    if (const Json* v = At(i); v && v->is_string()) return v->get<std::string>();
    return Bad(i, "a text");
  }
  // Takes JSON true or false and nothing else: 0, 1 and "true" are refused instead of converted.
  Result<bool> Bool(size_t i) const {
    if (const Json* v = At(i); v && v->is_boolean()) return v->get<bool>();
    return Bad(i, "a boolean");
  }
  // A whole number an int holds; anything else (1e12, 0.5, NaN) is refused, never cast.
  Result<int> Int(size_t i) const {
    const Json* v = At(i);
    if (v && (v->is_number_integer() || v->is_number_unsigned())) {
      // The range is tested in the value's own 64-bit type before the cast. 18446744073709551615
      // read as int64_t would be -1 and pass, while read as uint64_t it is above INT_MAX and
      // refused.
      if (v->is_number_unsigned() ? v->get<uint64_t>() <= static_cast<uint64_t>(INT_MAX)
                                  : v->get<int64_t>() >= INT_MIN && v->get<int64_t>() <= INT_MAX)
        return static_cast<int>(v->get<int64_t>());
    } else if (v && v->is_number_float()) {
      const double d = v->get<double>();
      // A float passes if it stands for a whole number: 3.0 gives 3, while 3e9 equals its own
      // trunc but lies above 2147483647. The tests must come before the cast, because casting a
      // double an int cannot hold is undefined.
      if (std::isfinite(d) && d == std::trunc(d) && d >= INT_MIN && d <= INT_MAX) return static_cast<int>(d);
    }
    // A missing argument, a wrong type and a number out of range all end here with the same text.
    return Bad(i, "a whole number from -2147483648 to 2147483647");
  }
  Result<std::vector<std::string>> Texts(size_t i) const {
    const Json* v = At(i);
    // An explicit null counts as an empty list. A missing argument does not: At gives a null
    // pointer for it and the next line refuses the call.
    if (v && v->is_null()) return std::vector<std::string>{};
    if (!v || !v->is_array()) return Bad(i, "a list of texts");
    std::vector<std::string> out;
    for (const auto& item : *v) {
      // One item of another type fails the whole list, so a handler never works on part of what
      // was sent.
      if (!item.is_string()) return Bad(i, "a list of texts");
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  // Checks just the outer kind. The fields inside go on unchecked to the converter that the
  // handler calls, such as PetConfigFrom.
  Result<Json> Object(size_t i) const {
    if (const Json* v = At(i); v && v->is_object()) return *v;
    return Bad(i, "an object");
  }

 private:
  // Arguments that are not an array read as none at all, so each position is reported missing. The
  // pointer leads into args_ and is no more lasting than that reference.
  const Json* At(size_t i) const { return args_.is_array() && i < args_.size() ? &args_[i] : nullptr; }
  // Positions count from zero in the code and from one in the text: a bad At(0) in OpenPath gives
  // "OpenPath: argument 1 must be a text".
  std::unexpected<Error> Bad(size_t i, const char* kind) const {
    return Fail(std::string(method_) + ": argument " + std::to_string(i + 1) + " must be " + kind, ErrorCode::kInvalid);
  }

  std::string_view method_;
  const Json& args_;
};

using Method = Result<Json> (*)(DesktopApp&, const Args&);

// The result of a method that has nothing to tell. It is a JSON null and not an empty text because
// the relay script parses each successful answer as JSON.
Json Done() { return Json(nullptr); }

// Turns a typed result into a JSON one: an error is passed on, a value is converted, and a result
// without a value becomes null through Done. The choice is made at compile time, since a void
// result has nothing to build a Json from.
template <class T>
Result<Json> AsJson(Result<T> r) {
  if (!r) return Fail(r.error());
  if constexpr (std::is_void_v<T>) return Done();
  else return Json(*r);
}

// The one table behind both Call and BridgeMethodNames, so a method added here can be called and
// is listed at once. Handlers capture nothing, which lets them be plain function pointers. Each
// one reads its arguments first and returns on a bad one before it touches the app; surplus
// arguments are ignored. The std::less<> comparison allows a lookup by string_view without
// building a string.
const std::map<std::string, Method, std::less<>>& Methods() {
  // Built on the first call and constant from then on. The language lets one thread build it while
  // others wait, which matters because calls arrive on several worker threads.
  static const std::map<std::string, Method, std::less<>> kMethods = {
      {"WindowMinimize", [](DesktopApp& a, const Args&) -> Result<Json> { return a.WindowMinimize(), Done(); }},
      {"WindowToggleMaximize", [](DesktopApp& a, const Args&) -> Result<Json> { return a.WindowToggleMaximize(), Done(); }},
      {"WindowClose", [](DesktopApp& a, const Args&) -> Result<Json> { return a.WindowClose(), Done(); }},
      {"WindowShow", [](DesktopApp& a, const Args&) -> Result<Json> { return a.WindowShow(), Done(); }},
      {"WindowSetAlwaysOnTop",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto on = x.Bool(0);
         if (!on) return Fail(on.error());
         // The comma runs the call, which gives no value, and then makes Done() the handler's
         // result. The same form is used throughout the table.
         return a.WindowSetAlwaysOnTop(*on), Done();
       }},
      {"WindowIsAlwaysOnTop", [](DesktopApp& a, const Args&) -> Result<Json> { return Json(a.WindowIsAlwaysOnTop()); }},
      {"WindowIsMaximized", [](DesktopApp& a, const Args&) -> Result<Json> { return Json(a.WindowIsMaximized()); }},
      {"WindowGetBounds",
       [](DesktopApp& a, const Args&) -> Result<Json> {
         Rect r = a.WindowGetBounds();
         // A braced list of pairs that each begin with a text becomes a JSON object, not an array
         // of arrays.
         return Json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
       }},
      {"WindowSetBounds",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto px = x.Int(0), py = x.Int(1), w = x.Int(2), h = x.Int(3);
         // All four are read before any is tested, and the loop reports the first bad one in
         // argument order: [10, 20, "a", "b"] is refused for argument 3. Nothing has moved by
         // then.
         for (const auto* v : {&px, &py, &w, &h})
           if (!*v) return Fail(v->error());
         return a.WindowSetBounds(*px, *py, *w, *h), Done();
       }},
      {"SelectDirectory",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto title = x.Text(0);
         if (!title) return Fail(title.error());
         return AsJson(a.SelectDirectory(*title));
       }},
      {"ImportWorkspaceFiles",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto session = x.Text(0), target = x.Text(1);
         auto custom = x.Bool(2);
         // The page may send null here for no paths (see Texts).
         auto paths = x.Texts(3);
         if (!session) return Fail(session.error());
         if (!target) return Fail(target.error());
         if (!custom) return Fail(custom.error());
         if (!paths) return Fail(paths.error());
         // The app's answer goes back as it is; AsJson is for methods whose result has a type of
         // its own.
         return a.ImportWorkspaceFiles(*session, *target, *custom, *paths);
       }},
      {"ImportKnowledgeFiles",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto role = x.Text(0), user = x.Text(1), target = x.Text(2);
         auto paths = x.Texts(3);
         for (const auto* v : {&role, &user, &target})
           if (!*v) return Fail(v->error());
         // Tested apart from the loop, as a list result has another type than the three texts.
         if (!paths) return Fail(paths.error());
         return a.ImportKnowledgeFiles(*role, *user, *target, *paths);
       }},
      {"SaveWorkspaceFile",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto session = x.Text(0), path = x.Text(1);
         if (!session) return Fail(session.error());
         if (!path) return Fail(path.error());
         return AsJson(a.SaveWorkspaceFile(*session, *path));
       }},
      {"OpenPath",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto path = x.Text(0);
         if (!path) return Fail(path.error());
         return AsJson(a.OpenPath(*path));
       }},
      {"ClipboardSetImage",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto image = x.Text(0);
         if (!image) return Fail(image.error());
         return AsJson(a.ClipboardSetImage(*image));
       }},
      {"ClipboardReadFiles", [](DesktopApp& a, const Args&) -> Result<Json> { return AsJson(a.ClipboardReadFiles()); }},
      {"StartSystemScreenshot", [](DesktopApp& a, const Args&) -> Result<Json> { return AsJson(a.StartSystemScreenshot()); }},
      {"LocalAPIBaseURL", [](DesktopApp& a, const Args&) -> Result<Json> { return Json(a.LocalAPIBaseURL()); }},
      {"Quit", [](DesktopApp& a, const Args&) -> Result<Json> { return a.Quit(), Done(); }},
      {"NotificationGetSettings",
       [](DesktopApp& a, const Args&) -> Result<Json> { return ToJson(a.notifications().SettingsSnapshot()); }},
      {"NotificationSaveSettings",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto settings = x.Object(0);
         if (!settings) return Fail(settings.error());
         return AsJson(a.notifications().SaveSettings(NotificationSettingsFrom(*settings)));
       }},
      {"NotificationState", [](DesktopApp& a, const Args&) -> Result<Json> { return ToJson(a.notifications().State()); }},
      {"NotificationPush",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto message = x.Object(0);
         if (!message) return Fail(message.error());
         // The answer is null whatever Push does with the message, so success tells the page just
         // that an object was handed over.
         return a.notifications().Push(NotificationMessageFrom(*message)), Done();
       }},
      {"NotificationMarkRead",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto id = x.Text(0);
         if (!id) return Fail(id.error());
         return a.notifications().MarkRead(*id), Done();
       }},
      {"NotificationSetActiveSession",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto id = x.Text(0);
         if (!id) return Fail(id.error());
         return a.notifications().SetActiveSession(*id), Done();
       }},
      {"NotificationOpenSession",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto id = x.Text(0);
         if (!id) return Fail(id.error());
         return a.notifications().OpenSession(*id), Done();
       }},
      {"NotificationPreviewHover",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto hovered = x.Bool(0);
         if (!hovered) return Fail(hovered.error());
         return a.notifications().SetPreviewHovered(*hovered), Done();
       }},
      {"NotificationTestSound",
       [](DesktopApp& a, const Args&) -> Result<Json> {
         // The app may have no Ui; the sound is then skipped and the call still succeeds.
         if (Ui* ui = a.ui()) ui->PlaySound();
         return Done();
       }},
      {"PetConfigure",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto config = x.Object(0);
         if (!config) return Fail(config.error());
         return a.PetConfigure(PetConfigFrom(*config)), Done();
       }},
      {"PetState", [](DesktopApp& a, const Args&) -> Result<Json> { return ToJson(a.PetState()); }},
      {"PetActivate",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto mode = x.Text(0);
         if (!mode) return Fail(mode.error());
         return a.PetActivate(*mode), Done();
       }},
      {"PetSetMenuOpen",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto open = x.Bool(0);
         if (!open) return Fail(open.error());
         return a.PetSetMenuOpen(*open), Done();
       }},
      {"PetToggleMenu", [](DesktopApp& a, const Args&) -> Result<Json> { return a.PetToggleMenu(), Done(); }},
      {"PetSetVisible",
       [](DesktopApp& a, const Args& x) -> Result<Json> {
         auto visible = x.Bool(0);
         if (!visible) return Fail(visible.error());
         return a.PetSetVisible(*visible), Done();
       }},
      {"UpdateInfo", [](DesktopApp& a, const Args&) -> Result<Json> { return a.UpdateInfo(); }},
      {"CheckForUpdate", [](DesktopApp& a, const Args&) -> Result<Json> { return a.CheckForUpdate(); }},
      {"DownloadUpdate", [](DesktopApp& a, const Args&) -> Result<Json> { return a.DownloadUpdate(); }},
      {"RestartToUpdate", [](DesktopApp& a, const Args&) -> Result<Json> { return AsJson(a.RestartToUpdate()); }},
  };
  return kMethods;
}

}  // namespace

// Finds the handler by name and runs it on the caller's thread. A handler may block for long, for
// example on a file dialog, so GtkUi calls this from a worker thread and never from the main loop.
Result<Json> DesktopApp::Call(std::string_view method, const Json& args) {
  auto it = Methods().find(method);
  // The match is exact, so "openpath" does not find "OpenPath". An unknown name gives kNotFound,
  // while a bad argument gives kInvalid.
  if (it == Methods().end()) return Fail("unknown method: " + std::string(method), ErrorCode::kNotFound);
  return it->second(*this, Args(method, args));
}

// The names come in the map's sorted order, starting with CheckForUpdate, and not in the order the
// table is written.
std::vector<std::string> BridgeMethodNames() {
  std::vector<std::string> names;
  for (const auto& [name, method] : Methods()) names.push_back(name);
  return names;
}

}  // namespace orv::desktop
