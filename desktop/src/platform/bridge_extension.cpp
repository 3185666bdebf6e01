// The web-process half of the page bridge. It defines `window.__TW_IPC__` in the
// main frame of every document (never in a sub-frame) and sends each call to the
// shell with the URL of the main frame's document, read here rather than told by
// the page, so the shell's admission check sees the page's real origin. A frame of
// the same origin can script its parent and so reach the bridge; it shares the
// page's admission. A frame of another origin cannot: no document in the window
// may change document.domain, which would let two origins script each other.
//
// It also tells the shell which of the web view's questions are about the
// window's own navigations before they are asked: the main frame's `navigate`
// event and the clicks on a frame's links to the window name the address (a
// script world of our own listens, out of the page's reach), so the window's
// navigation to an address outside is refused before anything of the page is
// stopped. A navigation nobody announced (a frame's own, one that a frame of
// another origin starts by script, a redirect) is watched instead: the shell
// names it and its address, and when its request is about to go out the shell
// is told whose it is. The main frame's is stopped; a frame's goes ahead
// inside the frame. Whose a request is, the request itself says (its fetch
// destination, set by the engine, which no page can change): the page's
// address is no guide, since a stopped navigation leaves its address there.
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace {

// The page-side object, built once per document. `post` is the native sender;
// the returned object is how the native side settles calls and delivers events.
constexpr const char* kBridgeScript = R"JS((function (post) {
  'use strict';
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      if (text === undefined) text = 'null';
      const id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      post(id, String(command), text);
    });
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const name = String(event);
    const id = nextId++;
    handlers.set(id, { event: name, handler: handler });
    return invoke('plugin:event|listen', { event: name, handler: id }).then(function () {
      return function unlisten() {
        handlers.delete(id);
        return invoke('plugin:event|unlisten', { event: name, eventId: id });
      };
    }, function (error) {
      handlers.delete(id);
      throw error;
    });
  }
  Object.defineProperty(window, '__TW_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    enumerable: false, configurable: false, writable: false
  });
  // Drag regions, in the attribute's bare form: a primary-button press whose
  // target itself carries data-tw-drag-region (so never a button inside a
  // marked bar) moves the window once the pointer moves with the button held;
  // a plain click moves nothing. A double press asks for the maximize toggle,
  // which is subject to the page's permissions like any command.
  let dragArmed = false;
  window.addEventListener('mousedown', function (e) {
    dragArmed = false;
    const t = e.target;
    if (e.button !== 0 || !t || typeof t.getAttribute !== 'function') return;
    if (t.getAttribute('data-tw-drag-region') !== '') return;
    e.preventDefault();
    if (e.detail === 2) invoke('plugin:window|internal_toggle_maximize', {}).catch(function () {});
    else dragArmed = true;
  }, true);
  window.addEventListener('mousemove', function (e) {
    if (!dragArmed) return;
    dragArmed = false;
    if ((e.buttons & 1) === 1) invoke('plugin:window|start_dragging', {}).catch(function () {});
  }, true);
  window.addEventListener('mouseup', function () { dragArmed = false; }, true);
  return {
    settle: function (id, ok, text) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (!ok) { p.reject(text); return; }
      let value;
      try { value = JSON.parse(text); } catch (e) { p.reject('unreadable answer'); return; }
      p.resolve(value);
    },
    deliver: function (id, event, text) {
      const h = handlers.get(id);
      if (!h || h.event !== event) return;
      let payload = null;
      try { payload = JSON.parse(text); } catch (e) { payload = null; }
      try { h.handler({ event: event, id: id, payload: payload }); }
      catch (e) { setTimeout(function () { throw e; }, 0); }
    }
  };
}))JS";

// The bridge of the current document of one page. A new document gets a new
// generation; answers for an older one are dropped.
struct PageBridge {
    JSCValue* api = nullptr;  // { settle, deliver }
    std::uint64_t generation = 0;
};

// Run in every frame's document before its own scripts: assigning
// document.domain throws, and the page cannot put the setter back.
constexpr const char* kDomainLockScript = R"JS((function () {
  'use strict';
  const d = Object.getOwnPropertyDescriptor(Document.prototype, 'domain');
  if (!d || !d.configurable) return;
  Object.defineProperty(Document.prototype, 'domain', {
    get: d.get,
    set: function () { throw new DOMException('document.domain cannot be changed here', 'SecurityError'); },
    enumerable: d.enumerable, configurable: false
  });
})();)JS";

WebKitWebExtension* g_extension = nullptr;
std::map<guint64, PageBridge> g_bridges;
// Per page: the navigations the shell judged to leave the window (its id for
// each, and the address), newest last.
struct WatchedNavigation {
    guint64 id;
    std::string uri;
};
std::map<guint64, std::deque<WatchedNavigation>> g_watched;
constexpr std::size_t kMaxWatched = 32;
// Where a stopped navigation of the main frame is sent; the shell knows it.
constexpr const char* kStoppedNavigation = "tw-stopped:navigation";
std::uint64_t g_next_generation = 1;
// A script world of our own, out of the pages' reach.
WebKitScriptWorld* g_own_world = nullptr;

WebKitScriptWorld* own_world() {
    if (!g_own_world) g_own_world = webkit_script_world_new();
    return g_own_world;
}

// The address of the document a frame shows, read in our own script world,
// where the page cannot change what document.URL answers. The frame's URI is
// not it: a navigation of the main frame that was stopped before its request
// went out leaves its address there, and the page's calls would then be
// judged as that address's.
std::string document_url(WebKitFrame* frame) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, own_world());
    JSCValue* value = jsc_context_evaluate(context, "document.URL", -1);
    std::string url;
    if (value && jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        url = text ? text : "";
        g_free(text);
    }
    if (value) g_object_unref(value);
    g_object_unref(context);
    return url;
}

struct CallTag {
    guint64 page_id;
    std::uint64_t generation;
    double call_id;
};

PageBridge* current_bridge(guint64 page_id, std::uint64_t generation) {
    auto it = g_bridges.find(page_id);
    if (it == g_bridges.end() || it->second.generation != generation || !it->second.api) return nullptr;
    return &it->second;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer user_data) {
    auto* tag = static_cast<CallTag*>(user_data);
    GError* error = nullptr;
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    gboolean ok = FALSE;
    const char* text = "the shell did not answer";
    if (reply) {
        GVariant* params = webkit_user_message_get_parameters(reply);
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
            g_variant_get(params, "(b&s)", &ok, &text);
        }
    } else if (error) {
        text = error->message;
    }
    if (PageBridge* bridge = current_bridge(tag->page_id, tag->generation)) {
        JSCValue* r = jsc_value_object_invoke_method(bridge->api, "settle", G_TYPE_DOUBLE, tag->call_id, G_TYPE_BOOLEAN,
                                                     ok, G_TYPE_STRING, text, G_TYPE_NONE);
        if (r) g_object_unref(r);
    }
    if (reply) g_object_unref(reply);
    if (error) g_error_free(error);
    delete tag;
}

struct PostData {
    guint64 page_id;
    std::uint64_t generation;
};

void native_post(double call_id, char* command, char* args_json, gpointer user_data) {
    auto* data = static_cast<PostData*>(user_data);
    if (!current_bridge(data->page_id, data->generation)) return;
    WebKitWebPage* page = webkit_web_extension_get_page(g_extension, data->page_id);
    if (!page) return;
    // The page's main frame: the one frame that holds the bridge.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
    const std::string uri = frame ? document_url(frame) : std::string();
    const gboolean main = frame ? webkit_frame_is_main_frame(frame) : FALSE;
    GVariant* params =
        g_variant_new("(sssb)", command ? command : "", args_json ? args_json : "null", uri.c_str(), main);
    WebKitUserMessage* message = webkit_user_message_new("tw-invoke", params);
    auto* tag = new CallTag{data->page_id, data->generation, call_id};
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, tag);
}

void free_post_data(gpointer p) { delete static_cast<PostData*>(p); }

// Announces the window's navigations to the shell before it is asked about
// them. In the main frame the `navigate` event fires before anything of a
// navigation happens, for every navigation that the page's own origin starts
// (links, forms, scripts). A frame of another origin that sends the window
// elsewhere fires none there; a click on its link to the window ("_top", or
// "_parent" when that is the window) and the submission of its form to the
// window are announced from the frame as they happen, and the shell admits them
// only for the player's own click. A frame's own
// navigations are not announced: the shell watches them as before, so no frame
// can make a navigation of the window pass for its own. Run in the script world
// of our own, where the page cannot remove the listeners. announce(url, kind):
// kind 1 the window's own navigation, 2 the window's started by a frame's link
// or form.
constexpr const char* kAnnounceScript = R"JS((function (announce, mainFrame) {
  'use strict';
  if (mainFrame) {
    if (typeof navigation !== 'object' || !navigation) return;
    navigation.addEventListener('navigate', function (e) {
      if (e.navigationType === 'traverse' || e.hashChange || !e.destination) return;
      announce(String(e.destination.url), 1);
    });
    return;
  }
  window.addEventListener('click', function (e) {
    if (e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
    const link = e.target && typeof e.target.closest === 'function' ? e.target.closest('a[href], area[href]') : null;
    if (!link || typeof link.href !== 'string' || link.hasAttribute('download')) return;
    if (toWindow(link.getAttribute('target'))) announce(link.href, 2);
  }, true);
  // A form of the frame submitted to the window: its address as the
  // submission makes it (a GET form's fields become the query).
  window.addEventListener('submit', function (e) {
    const form = e.target;
    if (!form || form.tagName !== 'FORM') return;
    const by = e.submitter || null;
    const attr = function (name, formName) {
      if (by && by.hasAttribute(formName)) return by.getAttribute(formName);
      return form.getAttribute(name);
    };
    if (!toWindow(attr('target', 'formtarget'))) return;
    const method = String(attr('method', 'formmethod') || 'get').toLowerCase();
    if (method === 'dialog') return;
    let url;
    try {
      url = new URL(attr('action', 'formaction') || document.URL, document.baseURI);
      if (method !== 'post') url.search = new URLSearchParams(new FormData(form, by)).toString();
    } catch (err) { return; }
    announce(url.href, 2);
  }, true);
  // "_top", or "_parent" when that is the window; the page's base target when
  // the element names none.
  function toWindow(target) {
    if (target === null) {
      const base = document.querySelector('base[target]');
      target = base ? base.getAttribute('target') : '';
    }
    target = String(target).toLowerCase();
    return target === '_top' || (target === '_parent' && window.parent === window.top);
  }
}))JS";

struct AnnounceData {
    guint64 page_id;
};

void native_announce(char* url, double kind, gpointer user_data) {
    auto* data = static_cast<AnnounceData*>(user_data);
    WebKitWebPage* page = webkit_web_extension_get_page(g_extension, data->page_id);
    if (!page || !url || !(kind == 1 || kind == 2)) return;
    // Sent before the navigation goes on, so the shell has it before it is asked.
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new("tw-navigates", g_variant_new("(su)", url, static_cast<guint32>(kind))),
        nullptr, nullptr, nullptr);
}

void free_announce_data(gpointer p) { delete static_cast<AnnounceData*>(p); }

void announce_navigations(WebKitWebPage* page, WebKitFrame* frame) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, own_world());
    JSCValue* factory = jsc_context_evaluate(context, kAnnounceScript, -1);
    auto* data = new AnnounceData{webkit_web_page_get_id(page)};
    JSCValue* announce = jsc_value_new_function(context, nullptr, G_CALLBACK(native_announce), data,
                                                free_announce_data, G_TYPE_NONE, 2, G_TYPE_STRING, G_TYPE_DOUBLE);
    if (factory && jsc_value_is_function(factory)) {
        JSCValue* r = jsc_value_function_call(factory, JSC_TYPE_VALUE, announce, G_TYPE_BOOLEAN,
                                              webkit_frame_is_main_frame(frame), G_TYPE_NONE);
        if (r) g_object_unref(r);
    }
    g_object_unref(announce);
    if (factory) g_object_unref(factory);
    g_object_unref(context);
}

void lock_document_domain(WebKitScriptWorld* world, WebKitFrame* frame) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* r = jsc_context_evaluate(context, kDomainLockScript, -1);
    if (r) g_object_unref(r);
    g_object_unref(context);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    lock_document_domain(world, frame);
    announce_navigations(page, frame);
    if (!webkit_frame_is_main_frame(frame)) return;  // sub-frames never get the bridge
    const guint64 page_id = webkit_web_page_get_id(page);
    PageBridge& bridge = g_bridges[page_id];
    if (bridge.api) g_object_unref(bridge.api);
    bridge.api = nullptr;
    bridge.generation = g_next_generation++;

    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* factory = jsc_context_evaluate(context, kBridgeScript, -1);
    auto* data = new PostData{page_id, bridge.generation};
    JSCValue* post = jsc_value_new_function(context, nullptr, G_CALLBACK(native_post), data, free_post_data,
                                            G_TYPE_NONE, 3, G_TYPE_DOUBLE, G_TYPE_STRING, G_TYPE_STRING);
    JSCValue* api = jsc_value_function_call(factory, JSC_TYPE_VALUE, post, G_TYPE_NONE);
    if (api && jsc_value_is_object(api)) bridge.api = api;
    else if (api) g_object_unref(api);
    g_object_unref(post);
    g_object_unref(factory);
    g_object_unref(context);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), "tw-watch") == 0) {
        GVariant* params = webkit_user_message_get_parameters(message);
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ts)"))) {
            guint64 id = 0;
            const char* uri = nullptr;
            g_variant_get(params, "(t&s)", &id, &uri);
            auto& watched = g_watched[webkit_web_page_get_id(page)];
            watched.push_back(WatchedNavigation{id, uri});
            if (watched.size() > kMaxWatched) watched.pop_front();
        }
        // The shell lets the navigation go on once this answer is in.
        webkit_user_message_send_reply(message, webkit_user_message_new("tw-watching", nullptr));
        return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), "tw-event") != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(dss)"))) return TRUE;
    double listener = 0;
    const char* event = nullptr;
    const char* payload = nullptr;
    g_variant_get(params, "(d&s&s)", &listener, &event, &payload);
    auto it = g_bridges.find(webkit_web_page_get_id(page));
    if (it != g_bridges.end() && it->second.api) {
        JSCValue* r = jsc_value_object_invoke_method(it->second.api, "deliver", G_TYPE_DOUBLE, listener, G_TYPE_STRING,
                                                     event, G_TYPE_STRING, payload, G_TYPE_NONE);
        if (r) g_object_unref(r);
    }
    return TRUE;
}

// Whether a request is the main frame's: a navigation of the window has the
// fetch destination "document", a frame's "iframe" (or "frame", "object",
// "embed"). A request without one cannot be told, and counts as the main
// frame's, so it never goes out unseen.
bool main_frame_request(WebKitURIRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* destination = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
    return !destination || g_ascii_strcasecmp(destination, "document") == 0;
}

// Before each request of the page: the request of a watched navigation (the
// oldest with its address) is reported to the shell, and stopped when it is
// the main frame's.
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected_from,
                         gpointer) {
    auto it = g_watched.find(webkit_web_page_get_id(page));
    if (it == g_watched.end()) return FALSE;
    const char* uri = webkit_uri_request_get_uri(request);
    if (!uri) return FALSE;
    auto& watched = it->second;
    auto w = std::find_if(watched.begin(), watched.end(), [&](const WatchedNavigation& n) { return n.uri == uri; });
    if (w == watched.end()) return FALSE;
    const guint64 id = w->id;
    watched.erase(w);
    const bool main_frame = main_frame_request(request);
    const char* from = redirected_from ? webkit_uri_response_get_uri(redirected_from) : nullptr;
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new("tw-watched-request", g_variant_new("(tbss)", id, main_frame, uri, from ? from : "")),
        nullptr, nullptr, nullptr);
    if (!main_frame) return FALSE;  // a frame's: it loads in its frame
    // An address no loader serves: the navigation fails before anything is
    // sent and the window keeps its page. (A cancelled request would leave the
    // window on a blank page instead.)
    webkit_uri_request_set_uri(request, kStoppedNavigation);
    return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_extension = extension;
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
