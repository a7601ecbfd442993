/*
 * Puts the app's windows, web pages, tray, dialogs, toasts and clipboard on GTK and WebKit. A
 * page's call travels as a window message from the page script to the relay script, then to
 * OnBridgeMessage, which runs DesktopApp::Call on a worker thread through OffMain and delivers the
 * answer through OnMain. Toolkit work hops to the main thread with OnMain, and signal handlers
 * hand app work to OffMain so the loop keeps turning. Waits for a dialog or the clipboard must
 * happen off the main thread, since their answers come through its loop. Once closing_ is set,
 * waiters give up.
 */
#include "desktop/gtk/gtk_ui.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <canberra-gtk.h>
#include <gdk/gdkx.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>

#include "desktop/clipboard.h"
#include "desktop/files.h"
#include "desktop/shell.h"
#include "platform/core/log.h"
#include "platform/core/strings.h"

namespace orv::desktop {

namespace {

// This name and the next are also written out in the relay script and in the signal names
// CreateWindow connects to, so a rename has to change all of them together.
constexpr const char* kBridgeHandler = "orvaneDesktop";
constexpr const char* kDragHandler = "orvaneDesktopDrag";
// The script world in which the relay runs and the message handlers are registered. A page's own
// scripts run in another world and do not see those handlers.
constexpr const char* kRelayWorld = "orvane-desktop-bridge";
// Width in pixels of the strip along each window edge where a press starts a resize. The windows
// have no frame of their own to offer one (see OnButtonPress).
constexpr int kResizeBorder = 6;

// The page's side of the bridge, in the page's own world: calls go out as window messages
// to the relay and come back the same way.
constexpr const char* kPageScript = R"js((() => {
  if (window.orvaneDesktop) return;
  let next = 1;
  const waiting = new Map();
  window.addEventListener('message', (e) => {
    const d = e.data;
    if (e.source !== window || !d || d.__orvaneDesktop !== 'reply') return;
    const w = waiting.get(d.id);
    if (!w) return;
    waiting.delete(d.id);
    if (d.ok) w.resolve(d.value); else w.reject(new Error(d.error));
  });
  const call = (method, ...args) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, { resolve, reject });
    window.postMessage({ __orvaneDesktop: 'call', id, method, args }, location.origin);
  });
  Object.defineProperty(window, 'orvaneDesktop', { value: Object.freeze({ call }), configurable: false });
  const draggable = (el) => {
    for (; el && el.nodeType === 1; el = el.parentElement) {
      const v = getComputedStyle(el).getPropertyValue('--desktop-draggable').trim();
      if (v) return v === 'drag';
    }
    return false;
  };
  window.addEventListener('mousedown', (e) => {
    if (e.button === 0 && draggable(e.target)) window.postMessage({ __orvaneDesktop: 'drag' }, location.origin);
  }, true);
})();)js";

// The relay, in a world of its own that the page cannot reach: it forwards the page's calls
// to the shell only for a top frame of the app's origin.
constexpr const char* kRelayScript = R"js((() => {
  const allowed = __ORIGIN__;
  if (location.origin !== allowed) return;
  window.addEventListener('message', async (e) => {
    const d = e.data;
    if (e.source !== window || e.origin !== allowed || !d) return;
    if (d.__orvaneDesktop === 'drag') { window.webkit.messageHandlers.orvaneDesktopDrag.postMessage(''); return; }
    if (d.__orvaneDesktop !== 'call') return;
    let reply;
    try {
      const text = await window.webkit.messageHandlers.orvaneDesktop.postMessage(
        JSON.stringify({ method: String(d.method), args: Array.isArray(d.args) ? d.args : [] }));
      reply = { __orvaneDesktop: 'reply', id: d.id, ok: true, value: JSON.parse(text) };
    } catch (err) {
      reply = { __orvaneDesktop: 'reply', id: d.id, ok: false, error: String((err && err.message) || err) };
    }
    window.postMessage(reply, allowed);
  });
})();)js";

// A JSON text is also a valid JavaScript string literal, so quotes and backslashes arrive escaped:
// a"b becomes "a\"b". Texts placed into a script must pass through here.
std::string JsString(const std::string& text) { return json::Dump(Json(text)); }

// Fits signals that were connected with the object itself as their data. Those connected with a
// Bound need a cast to Bound instead.
template <class Self>
Self* SelfOf(gpointer data) {
  return static_cast<Self*>(data);
}

// What sets one window apart from another when CreateWindow builds it. SpecOf fills it by
// position, so a field added or moved here shifts the values there.
struct WindowSpec {
  const char* name;
  // A max_w of 0 means that the window has no upper limit at all; max_h is then ignored too.
  int width, height, min_w, min_h, max_w, max_h;
  bool resizable, keep_above, hidden, transparent, drops, context_menu, escape_hides, taskbar;
};

// The main window opens at 1568 x 980, may shrink to 240 x 320 and has no maximum. The pet has the
// same 176 x 202 as size, minimum and maximum, so it starts out fixed.
WindowSpec SpecOf(WindowId id) {
  switch (id) {
    case WindowId::kMain: return {"main", 1568, 980, 240, 320, 0, 0, true, false, false, false, true, true, false, true};
    case WindowId::kPreview: return {"tray-notifications", 360, 334, 320, 220, 420, 460, false, true, true, false, false, false, true, true};
    case WindowId::kPet: return {"desktop-pet", 176, 202, 176, 202, 176, 202, false, true, true, true, false, false, false, false};
  }
  return {};
}

// Signal data for handlers that need to know which window they serve as well as the GtkUi.
struct Bound {
  GtkUi* ui;
  WindowId id;
};

// The toolkit ignores a resize of a window that cannot be resized: such a window takes its default
// size, held within its hints and no smaller than its content's natural size, and a web view has
// none of its own (200 x 200 stands in). A new size is therefore all three at once.
void PinSize(GtkWindow* window, WebKitWebView* view, int width, int height) {
  gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
  GdkGeometry hints{};
  // Equal minimum and maximum leave one allowed size. Setting the hints also replaces those from
  // CreateWindow: after a resize to 400 x 300 the preview is held at just that, no longer between
  // 320 x 220 and 420 x 460.
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_default_size(window, width, height);
}

}  // namespace

// Has to run on the thread that will run the main loop, because main_thread_ is taken from here
// and OnMain compares against it. The page scheme is registered here so that it is known before
// CreateWindow loads the first address.
GtkUi::GtkUi(DesktopApp& app, GtkUiOptions options)
    : app_(app), options_(std::move(options)), main_thread_(std::this_thread::get_id()) {
  // The one origin that counts as the app's. The relay script, IsAppPage, OnDecidePolicy and
  // OnLoadChanged all compare against it.
  origin_ = BridgeOrigin(options_.dev_url);
  // The windows' pages come from the executable, never from a port another program could take.
  WebKitWebContext* context = webkit_web_context_get_default();
  // The context keeps a bare pointer to this object, so the GtkUi must live as long as pages can
  // be requested.
  webkit_web_context_register_uri_scheme(
      context, kPageScheme,
      +[](WebKitURISchemeRequest* request, gpointer data) { SelfOf<GtkUi>(data)->OnPageRequest(request); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  // The tray takes its icon as a file path, so the embedded pictures are written out before
  // CreateTray or SetTrayIcon can name them. A failed write is ignored and does not stop the
  // start.
  plain_icon_path_ = options_.icon_folder + "/orvane-tray.png";
  badge_icon_path_ = options_.icon_folder + "/orvane-tray-unread.png";
  (void)WriteOwnFile(plain_icon_path_, options_.app_icon_png, 0600);
  // Without an unread picture no badge file exists. SetTrayIcon makes the same test and keeps to
  // the plain icon.
  if (!options_.unread_icon_png.empty()) (void)WriteOwnFile(badge_icon_path_, options_.unread_icon_png, 0600);
}

GtkUi::~GtkUi() {
  // Undoes the notify_init of ToastsAllowed, if that ever succeeded.
  if (notify_ready_) notify_uninit();
}

// Runs fn on the main thread and returns when it has finished. On that thread already, it calls fn
// directly, since queueing and waiting would block the very loop that has to run it. During
// shutdown it may return without having run fn, so callers give their captured results a sensible
// value beforehand: State, for one, then answers that the window does not exist.
void GtkUi::OnMain(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == main_thread_) {
    fn();
    return;
  }
  if (closing_.load()) return;
  // The job outlives a waiter that gives up once the loop has ended; fn (which refers to the
  // waiter's stack) runs only while the waiter still waits.
  struct Job {
    const std::function<void()>* fn;
    std::mutex mu;
    std::condition_variable cv;
    // All three are guarded by mu. Either the loop sets running first and the waiter must stay
    // until done, or the waiter sets abandoned first and the loop must leave fn alone; the lock
    // makes sure that both cannot happen.
    bool running = false, done = false, abandoned = false;
  };
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  // The queued job holds its own shared_ptr on the heap. The notifier deletes it when the source
  // goes away, whether fn ran or was abandoned.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& j = **static_cast<std::shared_ptr<Job>*>(data);
        {
          // The lock covers the decision but not fn itself, so the waiter can still wake and look
          // at running while fn works.
          std::lock_guard lock(j.mu);
          if (j.abandoned) return G_SOURCE_REMOVE;
          j.running = true;
        }
        (*j.fn)();
        std::lock_guard lock(j.mu);
        j.done = true;
        j.cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Job>(job), [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  std::unique_lock lock(job->mu);
  while (!job->done) {
    // Woken every 100 ms because Close sets a flag without signalling anyone. Once fn is running,
    // closing_ no longer ends the wait: fn still uses the caller's variables.
    job->cv.wait_for(lock, std::chrono::milliseconds(100));
    if (!job->done && !job->running && closing_.load()) {
      job->abandoned = true;
      return;
    }
  }
}

// Notifies nobody; waiting threads notice the flag at their next 100 ms wake-up. From then on
// OnMain queues nothing new from other threads.
void GtkUi::Close() { closing_.store(true); }

// Runs fn on a detached thread of its own, so nothing can join it and neither order nor completion
// is promised to the caller. What fn captures by reference or pointer must outlast it.
void GtkUi::OffMain(std::function<void()> fn) {
  // Counted before the thread starts. Counting inside the thread would let DrainCalls read 0 while
  // a call was about to begin.
  ++calls_in_flight_;
  std::thread([this, fn = std::move(fn)] {
    fn();
    --calls_in_flight_;
  }).detach();
}

// Gives running calls a last chance to finish, for at most 300 rounds of 10 ms, about three
// seconds plus the time the loop's own work takes.
void GtkUi::DrainCalls() {
  // A call still waiting for a dialog or a download is left behind after a few seconds; the
  // process ends around it.
  for (int i = 0; i < 300 && calls_in_flight_.load() > 0; ++i) {
    // Turns the loop by hand: a worker inside OnMain waits for its job to run here, and merely
    // sleeping would never let it finish.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10'000);
  }
}

// Null for a window not created yet. The map belongs to the main thread, so call this from OnMain
// or from a signal handler.
GtkUi::Window* GtkUi::Find(WindowId id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : &it->second;
}

// Accepts the window or its web view, since signals hand over either. A widget that belongs to
// neither counts as the main window.
WindowId GtkUi::IdOf(GtkWidget* widget) const {
  for (const auto& [id, w] : windows_)
    if (GTK_WIDGET(w.window) == widget || GTK_WIDGET(w.view) == widget) return id;
  return WindowId::kMain;
}

// The address is null before a first load. The test for an empty origin_ keeps a failed setup from
// matching pages that have no origin either.
bool GtkUi::IsAppPage(WebKitWebView* view) const {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && !origin_.empty() && OriginOf(uri) == origin_;
}

void GtkUi::OpenOutside(const std::string& uri) {
  const std::string scheme = str::ToLower(uri.substr(0, uri.find(':')));
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return;
  // Straight to the opener, never through a shell; a link address is one argument.
  OffMain([uri] {
    // The pointers lead into the lambda's own copy of uri, which lives until the spawn has
    // returned. A failed start is not reported.
    const char* argv[] = {"xdg-open", uri.c_str(), nullptr};
    g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
  });
}

// Builds a window in a fixed order: the frame, the scripts and message handlers, the view that
// uses them, the signals, and last the load. The result is true also for a window that existed
// before, and false if OnMain gave up during shutdown.
bool GtkUi::CreateWindow(WindowId id, const std::string& address) {
  bool made = false;
  OnMain([&] {
    // One window per id: a repeated call keeps the present one and ignores the new address.
    if (Find(id)) {
      made = true;
      return;
    }
    const WindowSpec spec = SpecOf(id);
    GtkWidget* window = gtk_application_window_new(options_.application);
    gtk_widget_set_name(window, spec.name);
    gtk_window_set_title(GTK_WINDOW(window), id == WindowId::kPreview ? "新消息" : options_.app_name.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    GdkGeometry hints{};
    hints.min_width = spec.min_w;
    hints.min_height = spec.min_h;
    hints.max_width = spec.max_w;
    hints.max_height = spec.max_h;
    // The maximum fields are filled in either case but count only with GDK_HINT_MAX_SIZE. For the
    // main window they are 0 and must stay switched off.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | (spec.max_w ? GDK_HINT_MAX_SIZE : 0)));
    // Without a title bar or border, moving has to come from OnDragMessage and resizing from
    // OnButtonPress.
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
    gtk_window_set_keep_above(GTK_WINDOW(window), spec.keep_above);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), !spec.taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), !spec.taskbar);
    if (spec.transparent) {
      // The visual has to be chosen before the window is realized at the end of this function.
      // Where the screen offers none with alpha, the window simply stays opaque.
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at document start so that window.orvaneDesktop is there before the page's own
    // scripts ask for it. The optional script from the options waits for the document's end.
    webkit_user_content_manager_add_script(
        content, webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    if (!options_.page_script.empty())
      webkit_user_content_manager_add_script(
          content, webkit_user_script_new(options_.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr));
    std::string relay = kRelayScript;
    // Puts the origin in as a quoted literal; 10 is the length of "__ORIGIN__". The script
    // compares it with location.origin and does nothing on a page from elsewhere.
    relay.replace(relay.find("__ORIGIN__"), 10, JsString(origin_));
    webkit_user_content_manager_add_script(
        content, webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kRelayWorld, nullptr, nullptr));
    // Registered for the relay's world alone, so a page has to go through the relay and its
    // checks. Calls use the variant with a reply, which gives the relay a promise to await; a drag
    // needs no answer.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, kRelayWorld);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kDragHandler, kRelayWorld);
    // The content manager can be given to a view only while it is constructed, hence g_object_new
    // with the property.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    // The view holds a reference of its own by now.
    g_object_unref(content);

    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, options_.dev_tools);
    if (spec.transparent) {
      // The second half of a see-through window: the RGBA visual above lets the window be clear,
      // and this keeps the view from painting its opaque background over it.
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    }

    // The part after "::" must equal the registered handler name. Returning TRUE tells WebKit that
    // the reply is taken care of, even though it comes later from a worker.
    Connect(content, "script-message-with-reply-received::orvaneDesktop",
                     +[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                       auto* b = static_cast<Bound*>(data);
                       b->ui->OnBridgeMessage(b->ui->Find(b->id)->view, value, reply);
                       return TRUE;
                     },
                     new Bound{this, id});
    Connect(content, "script-message-received::orvaneDesktopDrag",
                     +[](WebKitUserContentManager*, JSCValue*, gpointer data) {
                       auto* b = static_cast<Bound*>(data);
                       b->ui->OnDragMessage(b->ui->Find(b->id)->view);
                     },
                     new Bound{this, id});
    Connect(view, "load-changed", +[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
                       SelfOf<GtkUi>(data)->OnLoadChanged(v, e);
                     },
                     this);
    Connect(view, "decide-policy",
                     +[](WebKitWebView* v, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer data) -> gboolean {
                       return SelfOf<GtkUi>(data)->OnDecidePolicy(v, d, t);
                     },
                     this);
    // Answering TRUE stops WebKit's own menu, here for the preview and not for the main window or
    // others whose spec allows it.
    if (!spec.context_menu)
      Connect(view, "context-menu", +[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                                            gpointer) -> gboolean { return TRUE; },
                       nullptr);
    Connect(view, "button-press-event", +[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                       auto* b = static_cast<Bound*>(data);
                       return b->ui->OnButtonPress(b->id, e);
                     },
                     new Bound{this, id});
    Connect(view, "drag-drop", +[](GtkWidget* w, GdkDragContext* c, int x, int y, guint t, gpointer data) -> gboolean {
                       return SelfOf<GtkUi>(data)->OnDragDrop(w, c, x, y, t);
                     },
                     this);
    Connect(view, "drag-data-received",
                     +[](GtkWidget* w, GdkDragContext* c, int x, int y, GtkSelectionData* s, guint info, guint t, gpointer data) {
                       (void)info;
                       SelfOf<GtkUi>(data)->OnDragData(w, c, x, y, s, t);
                     },
                     this);
    Connect(window, "delete-event", +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* b = static_cast<Bound*>(data);
                       return b->ui->OnDelete(b->id);
                     },
                     new Bound{this, id});
    Connect(window, "key-press-event", +[](GtkWidget*, GdkEventKey* e, gpointer data) -> gboolean {
                       auto* b = static_cast<Bound*>(data);
                       return b->ui->OnKey(b->id, e);
                     },
                     new Bound{this, id});

    // A window that cannot be resized takes its view's size (see PinSize, which a resize uses).
    if (!spec.resizable) gtk_widget_set_size_request(view, spec.width, spec.height);
    gtk_container_add(GTK_CONTAINER(window), view);
    // The window and its address are recorded before the load begins, because OnLoadChanged looks
    // up both by the view as soon as loading starts.
    windows_[id] = Window{GTK_WINDOW(window), WEBKIT_WEB_VIEW(view)};
    (id == WindowId::kMain ? addresses_.main : id == WindowId::kPreview ? addresses_.preview : addresses_.pet) = address;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), WindowURL(address).c_str());
    gtk_widget_show(view);
    // Realizing gives a hidden window its GdkWindow without showing it, so WorkAreaOf and State
    // can already read from it before the first Show.
    if (spec.hidden) gtk_widget_realize(window);
    else gtk_widget_show(window);
    if (id == WindowId::kMain && options_.dev_tools) webkit_web_inspector_show(webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(view)));
    made = true;
  });
  return made;
}

// A snapshot; it may be out of date once returned. With no such window, exists and the other flags
// keep their defaults.
WindowState GtkUi::State(WindowId id) {
  WindowState s;
  OnMain([&] {
    Window* w = Find(id);
    if (!w) return;
    s.exists = true;
    s.visible = gtk_widget_get_visible(GTK_WIDGET(w->window));
    s.focused = s.visible && gtk_window_is_active(w->window);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    // The minimized state is kept by the GdkWindow, which a window has only once it is realized;
    // until then it counts as not minimized.
    s.minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    s.maximized = gtk_window_is_maximized(w->window);
  });
  return s;
}

// Deiconifies first, as a minimized window still counts as shown and gtk_widget_show alone would
// change nothing. Bringing the window to the front is left to Focus.
void GtkUi::Show(WindowId id) {
  OnMain([&] {
    if (Window* w = Find(id)) {
      gtk_window_deiconify(w->window);
      gtk_widget_show(GTK_WIDGET(w->window));
    }
  });
}

void GtkUi::Hide(WindowId id) {
  OnMain([&] {
    if (Window* w = Find(id)) gtk_widget_hide(GTK_WIDGET(w->window));
  });
}

void GtkUi::Focus(WindowId id) {
  OnMain([&] {
    if (Window* w = Find(id)) gtk_window_present(w->window);
  });
}

void GtkUi::Minimize(WindowId id) {
  OnMain([&] {
    if (Window* w = Find(id)) gtk_window_iconify(w->window);
  });
}

// Asks the window itself instead of keeping a flag, since the window manager can change the state
// without this code.
void GtkUi::ToggleMaximize(WindowId id) {
  OnMain([&] {
    Window* w = Find(id);
    if (!w) return;
    if (gtk_window_is_maximized(w->window)) gtk_window_unmaximize(w->window);
    else gtk_window_maximize(w->window);
  });
}

void GtkUi::SetAlwaysOnTop(WindowId id, bool on) {
  OnMain([&] {
    if (Window* w = Find(id)) gtk_window_set_keep_above(w->window, on);
  });
}

// Position and size as GTK last knew them; the Rect keeps its defaults if the window does not
// exist.
Rect GtkUi::Bounds(WindowId id) {
  Rect r;
  OnMain([&] {
    if (Window* w = Find(id)) {
      gtk_window_get_position(w->window, &r.x, &r.y);
      gtk_window_get_size(w->window, &r.width, &r.height);
    }
  });
  return r;
}

void GtkUi::Move(WindowId id, int x, int y) {
  OnMain([&] {
    if (Window* w = Find(id)) gtk_window_move(w->window, x, y);
  });
}

void GtkUi::Resize(WindowId id, int width, int height) {
  OnMain([&] {
    Window* w = Find(id);
    if (!w) return;
    // GTK refuses sizes below one pixel, so 0 x -5 is raised to 1 x 1.
    width = std::max(width, 1);
    height = std::max(height, 1);
    // A plain resize has no effect on the preview and the pet, which are created as not resizable;
    // PinSize changes their limits instead.
    if (gtk_window_get_resizable(w->window)) gtk_window_resize(w->window, width, height);
    else PinSize(w->window, w->view, width, height);
  });
}

// The part of the window's monitor that panels leave free. Empty if the window is missing or not
// realized, or if no monitor is found.
std::optional<Rect> GtkUi::WorkAreaOf(WindowId id) {
  std::optional<Rect> out;
  OnMain([&] {
    Window* w = Find(id);
    GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w->window)) : nullptr;
    if (!gdk) return;
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk)) {
      GdkRectangle area;
      gdk_monitor_get_workarea(monitor, &area);
      out = Rect{area.x, area.y, area.width, area.height};
    }
  });
  return out;
}

std::optional<Rect> GtkUi::PrimaryWorkArea() {
  std::optional<Rect> out;
  OnMain([&] {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // A display need not name a primary monitor; the first one then stands in, so the result is
    // empty just when there is no monitor.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    out = Rect{area.x, area.y, area.width, area.height};
  });
  return out;
}

std::optional<Rect> GtkUi::ScreensArea() {
  std::optional<Rect> out;
  OnMain([&] {
    GdkDisplay* display = gdk_display_get_default();
    GdkRectangle all{};
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle one;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &one);
      // The first monitor starts the union, because an empty rectangle at 0,0 would pull that
      // corner in. Screens at 1920,0 sized 1920 x 1080 and at 3840,0 sized 1280 x 1024 give 1920,0
      // sized 3200 x 1080.
      if (i == 0) all = one;
      else gdk_rectangle_union(&all, &one, &all);
    }
    // Still zero if there was no monitor to add.
    if (all.width > 0 && all.height > 0) out = Rect{all.x, all.y, all.width, all.height};
  });
  return out;
}

// Sends an event to the pages as a CustomEvent with the data as its detail. The script is put
// together once on the caller's thread and then queued for each window, with no answer awaited, so
// a page without a listener misses it silently.
void GtkUi::Emit(const std::string& event, const Json& data) {
  const std::string script =
      "window.dispatchEvent(new CustomEvent(" + JsString(event) + ", { detail: " + json::Dump(data) + " }));";
  OnMain([&] {
    for (auto& [id, w] : windows_) {
      // A view that has strayed to another origin, or has loaded nothing yet, must not receive the
      // app's data.
      if (!IsAppPage(w.view)) continue;
      webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

// A dialog shown without a loop of its own: its answer comes through the main loop while the
// caller waits off it, and a quit closes it.
struct GtkUi::OpenDialog {
  // The reference belongs to whoever clears dialog_: the response handler or CloseDialogs. That
  // rule keeps it from being released twice.
  GtkFileChooserNative* chooser = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  DialogResult result;

  // The first answer wins. A response and a quit can both arrive for one dialog, and the waiter
  // may already be reading the result when the second one comes.
  void Finish(DialogResult answer) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      result = std::move(answer);
    }
    cv.notify_all();
  }
};

// Opens the dialog on the main thread, then blocks the calling worker until Finish delivers an
// answer or the shell closes. If no dialog came up, the result is refused: cancelled during a
// quit, or an error if another dialog is open.
DialogResult GtkUi::RunChooser(GtkFileChooserAction action, const std::string& title, const std::string& proposed_name) {
  // The answer comes through the main loop: waiting on it there would hold the loop.
  if (std::this_thread::get_id() == main_thread_) return {.error = "对话框只能从桥接调用中打开"};
  // Shared by this call, dialog_ and the signal's Link, so the lock and the result stay alive
  // whichever of them lets go last.
  std::shared_ptr<OpenDialog> open;
  DialogResult refused{.cancelled = true};
  OnMain([&] {
    // CloseDialogs may have run already; a dialog opened after it would have nobody to close it.
    if (app_.IsQuitting()) return;
    if (dialog_) {
      refused = {.error = "已有一个对话框打开，请先关闭它"};
      return;
    }
    Window* main = Find(WindowId::kMain);
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), main ? main->window : nullptr, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
    // An overwrite question and a proposed name make sense for saving alone; a folder choice skips
    // both.
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), proposed_name.c_str());
    }
    open = std::make_shared<OpenDialog>();
    open->chooser = chooser;
    // Its shared_ptr keeps the OpenDialog alive for the handler. The closure notifier passed at
    // the end of the connect call deletes it together with the signal.
    struct Link {
      GtkUi* ui;
      std::shared_ptr<OpenDialog> open;
    };
    g_signal_connect_data(
        chooser, "response",
        reinterpret_cast<GCallback>(+[](GtkNativeDialog* dialog, int response, gpointer data) {
          auto* link = static_cast<Link*>(data);
          // Any response but accept, such as closing the dialog, counts as cancelled and leaves
          // the path empty.
          DialogResult answer{.cancelled = response != GTK_RESPONSE_ACCEPT};
          if (!answer.cancelled) {
            if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              answer.path = path;
              g_free(path);
            }
          }
          link->open->Finish(std::move(answer));
          // If they differ, CloseDialogs has taken dialog_ and drops the reference itself.
          // Releasing here as well would free the chooser twice.
          if (link->ui->dialog_ == link->open) {
            link->ui->dialog_.reset();
            // Released once its signal has returned.
            g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer d) -> gboolean {
              g_object_unref(d);
              return G_SOURCE_REMOVE;
            }, dialog, nullptr);
          }
        }),
        new Link{this, open}, +[](gpointer data, GClosure*) { delete static_cast<Link*>(data); }, GConnectFlags(0));
    // Stored before the dialog is shown, so that a response always finds itself in dialog_ and a
    // second request is refused.
    dialog_ = open;
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  if (!open) return refused;
  std::unique_lock lock(open->mu);
  while (!open->done) {
    open->cv.wait_for(lock, std::chrono::milliseconds(100));
    // Close signals nobody, so the flag is polled. Returning early is fine for the others, who
    // hold their own shares of open.
    if (!open->done && closing_.load()) return {.cancelled = true};
  }
  return open->result;
}

// Meant for the main thread, where Quit calls it inside OnMain.
void GtkUi::CloseDialogs() {
  // Emptied before anything else: should destroying the dialog set off its response handler, that
  // handler sees a different dialog_ and keeps its hands off the reference.
  std::shared_ptr<OpenDialog> open = std::move(dialog_);
  dialog_.reset();
  if (!open) return;
  // Frees the waiting worker first, so that its bridge call can end while the shell shuts down.
  open->Finish({.cancelled = true});
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open->chooser));
  g_object_unref(open->chooser);
}

DialogResult GtkUi::SelectDirectory(const std::string& title) {
  return RunChooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "");
}

DialogResult GtkUi::SaveFile(const std::string& title, const std::string& proposed_name) {
  return RunChooser(GTK_FILE_CHOOSER_ACTION_SAVE, title, proposed_name);
}

// Builds the tray icon and its menu once; a repeated call leaves the present tooltip and tick as
// they are. The menu's actions run through OffMain, because the app methods come back through
// OnMain and may wait.
bool GtkUi::CreateTray(const std::string& tooltip, bool pet_checked) {
  OnMain([&] {
    if (tray_) return;
    tray_ = app_indicator_new("orvane-desktop", plain_icon_path_.c_str(), APP_INDICATOR_CATEGORY_COMMUNICATIONS);
    app_indicator_set_title(tray_, tooltip.c_str());
    tray_menu_ = gtk_menu_new();
    GtkWidget* show = gtk_menu_item_new_with_label("显示主窗口");
    Connect(show, "activate", +[](GtkMenuItem*, gpointer data) {
                       auto* ui = SelfOf<GtkUi>(data);
                       ui->OffMain([ui] { ui->app_.TrayShowMainWindow(); });
                     },
                     this);
    pet_item_ = gtk_check_menu_item_new_with_label("显示悬浮头像");
    // The tick is set before "toggled" is connected, so the starting state is not taken for a
    // click.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(pet_item_), pet_checked);
    Connect(pet_item_, "toggled", +[](GtkCheckMenuItem*, gpointer data) {
                       auto* ui = SelfOf<GtkUi>(data);
                       // Set while SetPetChecked changes the tick from code; such a change is not
                       // the user's.
                       if (ui->updating_pet_item_) return;
                       ui->OffMain([ui] { ui->app_.TrayTogglePet(); });
                     },
                     this);
    GtkWidget* quit = gtk_menu_item_new_with_label("退出");
    Connect(quit, "activate", +[](GtkMenuItem*, gpointer data) {
                       auto* ui = SelfOf<GtkUi>(data);
                       ui->OffMain([ui] { ui->app_.Quit(); });
                     },
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), show);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), pet_item_);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), quit);
    gtk_widget_show_all(tray_menu_);
    app_indicator_set_menu(tray_, GTK_MENU(tray_menu_));
    // The indicator gives no plain click; a middle click does what it would.
    app_indicator_set_secondary_activate_target(tray_, show);
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  });
  return true;
}

bool GtkUi::HasTray() {
  bool has = false;
  OnMain([&] { has = tray_ != nullptr; });
  return has;
}

void GtkUi::SetTrayIcon(TrayIcon icon) {
  OnMain([&] {
    if (!tray_) return;
    // The badge path is used on the same condition under which the constructor wrote the file.
    // Otherwise the tray would be pointed at a file that was never made.
    const std::string& path = icon == TrayIcon::kBadge && !options_.unread_icon_png.empty() ? badge_icon_path_ : plain_icon_path_;
    app_indicator_set_icon_full(tray_, path.c_str(), options_.app_name.c_str());
  });
}

void GtkUi::SetTrayTooltip(const std::string& text) {
  OnMain([&] {
    if (tray_) app_indicator_set_title(tray_, text.c_str());
  });
}

void GtkUi::SetPetChecked(bool checked) {
  OnMain([&] {
    if (!pet_item_) return;
    // GTK emits "toggled" during the next call if the tick changes. Without the flag, the app's
    // own update would come back as TrayTogglePet and switch the pet over again.
    updating_pet_item_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(pet_item_), checked);
    updating_pet_item_ = false;
  });
}

void GtkUi::RemoveTray() {
  OnMain([&] {
    if (!tray_) return;
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(tray_);
    tray_ = nullptr;
    // Cleared with the tray so that a later SetPetChecked does nothing instead of reaching for a
    // menu item that may be gone.
    pet_item_ = nullptr;
  });
}

// Says whether toasts can be shown at all: the library starts and a notification server answers.
// Both failures give false, not an error.
Result<bool> GtkUi::ToastsAllowed() {
  bool allowed = false;
  OnMain([&] {
    // Started on the first question and tried again on later ones if it failed. The destructor
    // uses the same flag.
    if (!notify_ready_) notify_ready_ = notify_init(options_.app_name.c_str());
    // These stay null if the server is never asked, and g_free accepts null.
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    allowed = notify_ready_ && notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
  });
  return allowed;
}

// Relies on notify_init having run in ToastsAllowed. The result covers handing the toast over;
// what the user does with it comes later through the "default" action.
Result<> GtkUi::SendToast(const Toast& toast) {
  Result<> result = Ok();
  OnMain([&] {
    const std::string body = toast.subtitle + "\n" + toast.body;
    NotifyNotification* n = notify_notification_new(toast.title.c_str(), body.c_str(), nullptr);
    if (!toast.logo_path.empty()) notify_notification_set_hint_string(n, "image-path", toast.logo_path.c_str());
    struct Click {
      GtkUi* ui;
      std::string session_id;
    };
    // "default" is the action a server invokes for a click on the toast itself.
    notify_notification_add_action(
        n, "default", "打开",
        +[](NotifyNotification*, char*, gpointer data) {
          auto* click = static_cast<Click*>(data);
          GtkUi* ui = click->ui;
          // Copied out because the toast may be closed, and Click deleted with it, before the
          // worker thread runs.
          std::string session_id = click->session_id;
          ui->OffMain([ui, session_id] { HandleToastResponse(ui->app_, std::nullopt, Json{{"session_id", session_id}}); });
        },
        new Click{this, toast.session_id}, +[](gpointer data) { delete static_cast<Click*>(data); });
    // The toast keeps its reference until it is closed; released sooner, it would take the click
    // action with it.
    Connect(n, "closed", +[](NotifyNotification* self, gpointer) { g_object_unref(self); }, nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      result = Fail(error ? error->message : "notification not shown", ErrorCode::kIO);
      if (error) g_error_free(error);
      // A toast that was never shown will not report "closed", so its reference is dropped here.
      g_object_unref(n);
    }
  });
  return result;
}

// The sound comes from the desktop's sound theme by event name. A failure to play it is ignored.
void GtkUi::PlaySound() {
  OnMain([&] {
    if (ca_context* ctx = ca_gtk_context_get())
      ca_context_play(ctx, 0, CA_PROP_EVENT_ID, "message-new-instant", CA_PROP_EVENT_DESCRIPTION, "新消息", nullptr);
  });
}

// Decodes the bytes again into a GdkPixbuf, since the clipboard takes a picture and offers it to
// other programs in the formats they ask for.
Result<> GtkUi::SetClipboardPNG(const std::string& png) {
  Result<> result = Ok();
  OnMain([&] {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    // The write takes in the bytes and the close finishes the picture; a truncated file may show
    // its error only at the close, so both are tested.
    if (!loader || !gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) ||
        !gdk_pixbuf_loader_close(loader, &error)) {
      result = Fail(std::string("解析 PNG 图片失败: ") + (error ? error->message : "unreadable"), ErrorCode::kInvalid);
      if (error) g_error_free(error);
      if (loader) g_object_unref(loader);
      return;
    }
    GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_image(clipboard, picture);
    // Lets a clipboard manager keep the picture after this program has ended.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    // The pixbuf belongs to the loader, so the loader goes only after the clipboard has taken its
    // own reference.
    g_object_unref(loader);
  });
  return result;
}

// Reads one format of the clipboard, for example "text/uri-list", as raw bytes. Empty on the main
// thread, on a timeout, while closing, or if the owner has nothing in that format.
std::optional<std::string> GtkUi::ClipboardText(const std::string& target) {
  // Asked through the main loop and waited for off it, for a bounded time: the clipboard's owner
  // is another program that may never answer.
  if (std::this_thread::get_id() == main_thread_) return std::nullopt;
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> out;
  };
  // Shared with the callback: an answer that arrives after the deadline still writes into live
  // memory, though nobody reads it any more.
  auto wait = std::make_shared<Wait>();
  OnMain([&] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_request_contents(
        clipboard, gdk_atom_intern(target.c_str(), FALSE),
        +[](GtkClipboard*, GtkSelectionData* data, gpointer p) {
          // Takes over the heap copy handed to the request, so it is freed when the callback ends.
          std::unique_ptr<std::shared_ptr<Wait>> held(static_cast<std::shared_ptr<Wait>*>(p));
          Wait& w = **held;
          std::lock_guard lock(w.mu);
          int length = 0;
          const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
          if (bytes && length > 0) w.out = std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
          // Set for an empty answer too. The waiter then stops at once with no text instead of
          // sitting out the deadline.
          w.done = true;
          w.cv.notify_all();
        },
        new std::shared_ptr<Wait>(wait));
  });
  std::unique_lock lock(wait->mu);
  // A fixed end point: three seconds in all, however often the 100 ms wait wakes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!wait->done && !closing_.load() && std::chrono::steady_clock::now() < deadline)
    wait->cv.wait_for(lock, std::chrono::milliseconds(100));
  return wait->done ? wait->out : std::nullopt;
}

// Sends the key combination as if typed, for whichever program listens to it. Success means that
// the events were sent, not that anything reacted.
Result<> GtkUi::PressAltA() {
  Result<> result = Ok();
  OnMain([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) {
      result = Fail("截图快捷键只在 X11 会话中可用", ErrorCode::kIO);
      return;
    }
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // Key codes depend on the keyboard layout, so they are looked up from the key symbols each
    // time.
    const KeyCode alt = XKeysymToKeycode(x, XK_Alt_L), a = XKeysymToKeycode(x, XK_a);
    // Alt goes down first and comes up last, so that the A arrives with Alt held and no key stays
    // pressed.
    XTestFakeKeyEvent(x, alt, True, CurrentTime);
    XTestFakeKeyEvent(x, a, True, CurrentTime);
    XTestFakeKeyEvent(x, a, False, CurrentTime);
    XTestFakeKeyEvent(x, alt, False, CurrentTime);
    // Xlib buffers requests; without the flush the presses could wait until something else is
    // sent.
    XFlush(x);
  });
  return result;
}

// Asks the desktop portal over D-Bus for a screenshot. It touches no widgets and so stays on the
// calling thread, which it may block for up to ten seconds. It reports whether the request was
// taken; the picture itself is not waited for.
Result<> GtkUi::PortalScreenshot() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return Fail("启动截图失败: " + text, ErrorCode::kIO);
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  // Lets the user choose what to capture instead of taking the whole screen at once.
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(TRUE));
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                "org.freedesktop.portal.Screenshot", "Screenshot",
                                                g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  // Released before the reply is looked at, so both outcomes are covered.
  g_object_unref(bus);
  if (!reply) {
    std::string text = error ? error->message : "portal call failed";
    if (error) g_error_free(error);
    return Fail("启动截图失败: " + text, ErrorCode::kIO);
  }
  // The reply holds just the path of the portal's request object, which is not followed.
  g_variant_unref(reply);
  return Ok();
}

// Ends the process 4.5 seconds after the first call, should the orderly way out hang. Later calls
// change nothing: call_once starts one timer that is neither restarted nor stopped.
void GtkUi::ArmQuitDeadline() {
  std::call_once(quit_deadline_, [] {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(4500));
      log::Err("[Desktop] 退出超时，结束进程");
      // Flushed by hand, because _exit skips the usual cleanup and with it any text still
      // buffered.
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);
    }).detach();
  });
}

void GtkUi::Quit() {
  // Armed before OnMain, which would wait without end if the main thread were stuck.
  ArmQuitDeadline();
  OnMain([&] {
    // A worker waiting for a dialog would otherwise hold up DrainCalls.
    CloseDialogs();
    g_application_quit(G_APPLICATION(options_.application));
  });
}

// Answers a request for the app's own scheme from the pages built into the program. Without a
// frontend, or for an address EmbeddedPage does not know, the request fails as not found.
void GtkUi::OnPageRequest(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<PageAnswer> page;
  if (options_.frontend && uri) page = EmbeddedPage(*options_.frontend, uri);
  if (!page) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The embedded bytes live as long as the process.
  GInputStream* stream = g_memory_input_stream_new_from_data(page->bytes.data(), static_cast<gssize>(page->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, page->type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references by now, so these two are given up.
  g_object_unref(response);
  g_object_unref(stream);
}

// Takes a call from the relay, runs it on a worker and sends the answer back. An error reply
// rejects the relay's promise, which the page sees as a failed call.
void GtkUi::OnBridgeMessage(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The origin is checked here too, apart from the relay's own test, because the view may have
  // moved to another page in the meantime.
  if (!IsAppPage(view) || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "bridge refused");
    return;
  }
  char* text = jsc_value_to_string(value);
  auto request = json::Parse(text ? text : "");
  g_free(text);
  if (!request || !json::HasString(*request, "method")) {
    webkit_script_message_reply_return_error_message(reply, "bridge: bad request");
    return;
  }
  const std::string method = json::GetString(*request, "method");
  // A call without args gets an empty list. Args that are not a list go on as they are and read as
  // missing in the handler.
  Json args = request->contains("args") ? (*request)["args"] : Json::array();
  JSCContext* context = jsc_value_get_context(value);
  // The signal handler returns long before the worker is done, so the context and the reply each
  // need a reference of their own, given up after the answer.
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  OffMain([this, method, args, reply, context] {
    // May take as long as a dialog stays open; the main loop keeps running in the meantime.
    auto result = app_.Call(method, args);
    OnMain([&] {
      if (result) {
        // Sent as JSON text, which the relay turns back into a value.
        JSCValue* answer = jsc_value_new_string(context, json::Dump(*result).c_str());
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
      } else {
        webkit_script_message_reply_return_error_message(reply, result.error().message.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
}

// Moves the window after the page reports a press on a draggable element. The message carries no
// event, so the button press that OnButtonPress stored supplies the position and time GTK needs.
void GtkUi::OnDragMessage(WebKitWebView* view) {
  // A time of 0 means that no unused press is stored, so a page cannot start a move without a real
  // click.
  if (!IsAppPage(view) || last_press_time_ == 0) return;
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(window) || gtk_window_get_decorated(GTK_WINDOW(window))) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window), 1, last_press_x_, last_press_y_, last_press_time_);
  // Uses up the press: one click starts at most one move.
  last_press_time_ = 0;
}

// Sees each press before deciding who gets it. FALSE lets the page handle it as usual; TRUE keeps
// it, once a resize has begun.
gboolean GtkUi::OnButtonPress(WindowId id, GdkEventButton* event) {
  // Double and triple clicks come with other event types and pass through here untouched.
  if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
  last_press_time_ = event->time;
  // Screen coordinates, as the window manager expects for a move or resize; the edge test below
  // uses the view's own coordinates.
  last_press_x_ = static_cast<int>(event->x_root);
  last_press_y_ = static_cast<int>(event->y_root);
  Window* w = Find(id);
  if (!w) return FALSE;
  if (id == WindowId::kPet && !gtk_window_is_active(w->window)) {
    OffMain([this] { app_.PetPressed(); });
  }
  // Fixed and maximized windows have no edges to pull.
  if (!gtk_window_get_resizable(w->window) || gtk_window_is_maximized(w->window)) return FALSE;
  int width = 0, height = 0;
  gtk_window_get_size(w->window, &width, &height);
  const int x = static_cast<int>(event->x), y = static_cast<int>(event->y);
  // With a width of 1568, x from 0 to 5 is the left strip and x from 1562 up is the right one.
  const bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
  const bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
  if (!left && !right && !top && !bottom) return FALSE;
  // Corners are tried before plain edges: a press at 3,2 is both top and left and so resizes from
  // the north-west.
  GdkWindowEdge edge = top ? (left ? GDK_WINDOW_EDGE_NORTH_WEST : right ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH)
                       : bottom ? (left ? GDK_WINDOW_EDGE_SOUTH_WEST : right ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH)
                       : left   ? GDK_WINDOW_EDGE_WEST
                                : GDK_WINDOW_EDGE_EAST;
  gtk_window_begin_resize_drag(w->window, edge, 1, last_press_x_, last_press_y_, event->time);
  return TRUE;
}

// Claims a drop if it offers files. The data comes later in OnDragData, and the flag set here
// tells that handler that the request was ours.
gboolean GtkUi::OnDragDrop(GtkWidget* widget, GdkDragContext* context, int, int, guint time) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  bool has_uris = false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) has_uris = true;
  if (!has_uris) return FALSE;  // text and the like: the page handles them
  // Files are taken before the page sees them: a dropped file never becomes a navigation.
  dropping_ = true;
  gtk_drag_get_data(widget, context, uri_list, time);
  return TRUE;
}

void GtkUi::OnDragData(GtkWidget* widget, GdkDragContext* context, int x, int y, GtkSelectionData* data, guint time) {
  // The view also asks for drag data on its own account; those answers are left to it.
  if (!dropping_) return;
  dropping_ = false;
  // Stops the view's own handler from treating the same files as page content.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const WindowId id = IdOf(widget);
  std::vector<std::string> files;
  if (char** uris = gtk_selection_data_get_uris(data)) {
    std::string list;
    // Joined one to a line so that the parser for copied file lists can be used; it also drops
    // addresses that are not local.
    for (char** u = uris; *u; ++u) list += std::string(*u) + "\n";
    g_strfreev(uris);
    files = PathsFromURIList(list);
  }
  // Called on every way out from here, or the source program would go on waiting. The drop counts
  // as taken for files on the main window; FALSE tells the source not to delete the originals.
  gtk_drag_finish(context, !files.empty() && id == WindowId::kMain, FALSE, time);
  if (files.empty() || id != WindowId::kMain) return;
  Window* w = Find(WindowId::kMain);
  // Asks the page which element lies under the drop. A drop at 120,80 runs
  // document.elementFromPoint(120, 80) and gives the element's id, or an empty text if it has
  // none.
  const std::string probe = "(() => { const el = document.elementFromPoint(" + std::to_string(x) + ", " + std::to_string(y) +
                            "); return el && el.id ? el.id : ''; })()";
  struct Drop {
    GtkUi* ui;
    std::vector<std::string> files;
  };
  webkit_web_view_evaluate_javascript(
      w->view, probe.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        // Owns the data from here on, so it is freed on each way out.
        std::unique_ptr<Drop> drop(static_cast<Drop*>(data));
        std::optional<std::string> target;
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr)) {
          if (jsc_value_is_string(v)) {
            char* s = jsc_value_to_string(v);
            // An element without an id leaves the target empty; the files are still passed on.
            if (s && *s) target = s;
            g_free(s);
          }
          g_object_unref(v);
        }
        GtkUi* ui = drop->ui;
        // The list is moved into the thread's own copy because drop is freed when this callback
        // returns, most likely before the thread gets to it.
        ui->OffMain([ui, files = std::move(drop->files), target] { ui->app_.FilesDropped(files, target); });
      },
      new Drop{this, std::move(files)});
}

// Decides where a navigation goes. FALSE leaves it to WebKit, TRUE means that it was settled here.
gboolean GtkUi::OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // A response decision is not a navigation one, so the cast below would not fit it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The shell opens no extra web windows: whatever asks for one is sent to OpenOutside, which
    // drops schemes it does not know.
    webkit_policy_decision_ignore(decision);
    OpenOutside(uri);
    return TRUE;
  }
  // A followed link to another origin opens in the user's browser; the top frame's own loads
  // are held to the app's origin by OnLoadChanged, frames inside it load what the page asks.
  const auto kind = webkit_navigation_action_get_navigation_type(action);
  if (OriginOf(uri) == origin_ || uri == "about:blank") return FALSE;
  // Loads that no link or form started, such as one from a script, pass here. If it is the top
  // frame that moves, OnLoadChanged catches it.
  if (kind != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && kind != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED) return FALSE;
  (void)view;
  webkit_policy_decision_ignore(decision);
  OpenOutside(uri);
  return TRUE;
}

// Keeps the top frame at the app's origin. It looks at the start, at a redirect and at the commit,
// because the address can change at each of them.
void GtkUi::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED && event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || OriginOf(uri) == origin_) return;
  webkit_web_view_stop_loading(view);
  const WindowId id = IdOf(GTK_WIDGET(view));
  // The address CreateWindow stored for this window, so a strayed view returns to its own page and
  // not to the main one.
  const std::string home = id == WindowId::kMain ? addresses_.main : id == WindowId::kPreview ? addresses_.preview : addresses_.pet;
  webkit_web_view_load_uri(view, WindowURL(home).c_str());
}

// TRUE keeps GTK from destroying the window, to which windows_ holds plain pointers.
gboolean GtkUi::OnDelete(WindowId id) {
  if (id == WindowId::kMain) {
    // During a quit the main window may really close; at other times closing it means hiding it
    // through the app.
    if (app_.IsQuitting()) return FALSE;
    OffMain([this] { app_.HideMainWindow(); });
    return TRUE;
  }
  // The preview and the pet only ever hide.
  if (Window* w = Find(id)) gtk_widget_hide(GTK_WIDGET(w->window));
  return TRUE;
}

// Escape hides the preview and is then used up; in the other windows the key goes on to the page.
gboolean GtkUi::OnKey(WindowId id, GdkEventKey* event) {
  if (id != WindowId::kPreview || event->keyval != GDK_KEY_Escape) return FALSE;
  if (Window* w = Find(id)) gtk_widget_hide(GTK_WIDGET(w->window));
  return TRUE;
}

}  // namespace orv::desktop
