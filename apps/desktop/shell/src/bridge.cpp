// The invoke bridge: the page's scripts, the checks of each message, and the shell's own commands.
#include "norvela/shell/bridge.hpp"

#include "norvela/shell/json_reader.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>

namespace norvela::shell {
namespace {

// Turns each bare name into a full shell command name, so group "app" and name "version" give
// "plugin:app|version", the form the grant check and shell_command compare against.
std::set<std::string> with_prefix(std::string_view group, std::initializer_list<const char*> names) {
  std::set<std::string> out;
  for (const char* n : names) out.insert("plugin:" + std::string(group) + "|" + n);
  return out;
}

// A command's Outcome becomes the page's reply: its value on success, else its plain error
// sentence.
CommandReply reply_of(const Outcome<json>& outcome) {
  return outcome ? CommandReply::success(*outcome.value) : CommandReply::failure(outcome.error);
}

// Constant-time comparison, so the key can't be guessed byte by byte.
bool same_key(std::string_view a, std::string_view b) {
  // Only a length difference ends the comparison early; the contents are never inspected piece by
  // piece.
  if (a.size() != b.size()) return false;
  // Each byte's difference is OR-ed in, so the loop always runs the full length, whatever position
  // the first mismatch is at, and diff stays zero only when every byte matched.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Kept as a lasting object so dispatch_invoke can bind its `args` reference to it when a message
// has no args or null args; a temporary would not outlive that statement.
const json kEmptyArgs = json::object();

// Dumping a JSON string gives a quoted, escaped literal that can be pasted into the generated
// scripts as a JavaScript string.
std::string js_string(std::string_view s) {
  return json(std::string(s)).dump();
}

// The commands of the granted sets that this shell answers itself.
std::optional<Outcome<json>> shell_command(App& app, const std::string& cmd, const json& args,
                                           const InvokeOrigin& from) {
  // Answers only the listed commands and returns nothing for every other name, even a granted one,
  // so dispatch_invoke then replies "Command … not found".
  const auto& pkg = app.context().package;
  // Gives nothing both when the key is absent and when it isn't a string; the opener branches tell
  // the two cases apart afterwards to pick the right error text.
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object() || !args.contains(key)) return std::nullopt;
    if (!args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
  };
  if (cmd == "plugin:app|name") return Outcome<json>::ok(pkg.product_name);
  if (cmd == "plugin:app|version") return Outcome<json>::ok(pkg.version.str());
  if (cmd == "plugin:app|identifier") return Outcome<json>::ok(pkg.identifier);
  if (cmd == "plugin:app|bundle_type") return Outcome<json>::ok(app.context().config.installer_kind);
  if (cmd == "plugin:app|shell_version") return Outcome<json>::ok(NORVELA_SHELL_VERSION);
  if (cmd == "plugin:app|supports_multiple_windows") return Outcome<json>::ok(json(false));
  if (cmd == "plugin:window|title" || cmd == "plugin:window|inner_size") {
    // Without a "label" argument, the window that posted the message is the one asked about.
    std::string label = text_arg("label").value_or(from.window_label);
    Window* w = app.window(label);
    if (!w) return Outcome<json>::fail("window not found");
    if (cmd == "plugin:window|title") return Outcome<json>::ok(w->title());
    auto [width, height] = w->inner_size();
    return Outcome<json>::ok(json{{"width", width}, {"height", height}});
  }
  if (cmd == "plugin:window|get_all_windows") {
    json labels = json::array();
    // Only the window "main" is ever listed, matching the false answer for
    // supports_multiple_windows.
    if (app.window("main")) labels.push_back("main");
    return Outcome<json>::ok(labels);
  }
  if (cmd == "plugin:opener|open_url") {
    auto url = text_arg("url");
    if (!url) {
      // A missing key and a key of the wrong type get different texts: {} gives "command
      // plugin:opener|open_url missing required key url", and {"url": 5} gives "invalid args `url`
      // … expected a string".
      if (!args.is_object() || !args.contains("url")) return Outcome<json>::fail(missing_key_error(cmd, "url"));
      return Outcome<json>::fail(invalid_args_error("url", cmd, "expected a string"));
    }
    // The app's opener does the work, and its failure text reaches the page unchanged; success
    // answers null.
    if (auto opened = app.open_url(*url); !opened) return Outcome<json>::from(opened);
    return Outcome<json>::ok(json(nullptr));
  }
  if (cmd == "plugin:opener|reveal_item_in_dir") {
    auto path = text_arg("path");
    if (!path) {
      if (!args.is_object() || !args.contains("path")) return Outcome<json>::fail(missing_key_error(cmd, "path"));
      return Outcome<json>::fail(invalid_args_error("path", cmd, "expected a string"));
    }
    if (auto shown = app.reveal_item(*path); !shown) return Outcome<json>::from(shown);
    return Outcome<json>::ok(json(nullptr));
  }
  return std::nullopt;
}

}  // namespace

// The core grant is the union of every group's names; most of them have no branch in
// shell_command, so a page that calls them passes the grant check and then gets "not found".
std::set<std::string> default_core_commands() {
  std::set<std::string> all;
  auto add = [&](std::set<std::string> s) { all.insert(s.begin(), s.end()); };
  add(with_prefix("app", {"name", "version", "identifier", "bundle_type", "shell_version", "register_listener",
                          "remove_listener", "supports_multiple_windows"}));
  add(with_prefix("event", {"emit", "emit_to", "listen", "unlisten"}));
  add(with_prefix("image", {"new", "from_bytes", "from_path", "rgba", "size"}));
  add(with_prefix("menu", {"new",
                           "append",
                           "prepend",
                           "insert",
                           "remove",
                           "remove_at",
                           "items",
                           "get",
                           "popup",
                           "create_default",
                           "set_as_app_menu",
                           "set_as_window_menu",
                           "set_as_windows_menu",
                           "set_as_help_menu",
                           "text",
                           "set_text",
                           "is_enabled",
                           "set_enabled",
                           "set_accelerator",
                           "is_checked",
                           "set_checked",
                           "set_icon"}));
  add(with_prefix(
      "path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}));
  add(with_prefix("resources", {"close"}));
  add(with_prefix("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                           "set_title", "set_tooltip", "set_visible", "set_show_menu_on_left_click",
                           "set_temp_dir_path", "set_icon_with_as_template"}));
  add(with_prefix("webview", {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"}));
  add(with_prefix(
      "window", {"get_all_windows", "scale_factor",    "inner_position",   "outer_position",      "inner_size",
                 "outer_size",      "is_fullscreen",   "is_minimized",     "is_maximized",        "is_focused",
                 "is_decorated",    "is_resizable",    "is_maximizable",   "is_minimizable",      "is_closable",
                 "is_visible",      "is_enabled",      "is_always_on_top", "is_always_on_bottom", "is_skip_taskbar",
                 "title",           "current_monitor", "primary_monitor",  "monitor_from_point",  "available_monitors",
                 "cursor_position", "theme",           "toggle_maximize"}));
  return all;
}

// The opener's two commands, the only ones of its group that shell_command answers.
std::set<std::string> default_opener_commands() {
  return with_prefix("opener", {"open_url", "reveal_item_in_dir"});
}

// Patterns for glob_match: an address is opened only when its text starts with one of these
// schemes.
std::vector<std::string> default_opener_scope() {
  return {"mailto:*", "tel:*", "http://*", "https://*"};
}

std::string command_not_found(std::string_view cmd) {
  return "Command " + std::string(cmd) + " not found";
}

std::string missing_key_error(std::string_view cmd, std::string_view key) {
  return "command " + std::string(cmd) + " missing required key " + std::string(key);
}

std::string invalid_args_error(std::string_view key, std::string_view cmd, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(why);
}

namespace {

// One shared text for every malformed message or upload step, so the reply says nothing about
// which check failed.
const char* const kInvalidMessage = "The command message isn’t valid.";

// Only pages of the program's own origin may call.
std::optional<CommandReply> refuse_origin(const App& app, const InvokeOrigin& from) {
  // The page's address is reduced to its origin and compared as text with the grant's origin. That
  // origin therefore has to be in url_origin's form, lower case and without a default port, or
  // nothing would match.
  if (url_origin(from.page_url) == app.context().grant.origin) return std::nullopt;
  std::fprintf(stderr, "refused a page command from %s\n", url_origin(from.page_url).c_str());
  return CommandReply::failure("Commands are only taken from Norvela’s own pages.");
}

// And only with this start's key.
std::optional<CommandReply> refuse_key(const App& app, const json& msg) {
  // A missing key, or one that isn't a string, is refused in the same way as a wrong key.
  const json* key = msg.contains("key") ? &msg.at("key") : nullptr;
  if (key && key->is_string() && same_key(key->get_ref<const std::string&>(), app.invoke_key())) return std::nullopt;
  std::fprintf(stderr, "refused a page command without this start's invoke key\n");
  return CommandReply::failure("The command didn’t carry this start’s invoke key.");
}

}  // namespace

Outcome<void> Uploads::append(const std::string& upload, std::uint64_t seq, std::uint64_t part,
                              const std::vector<std::uint8_t>& bytes) {
  // The entry is created on the first piece, so a brand-new upload always has zero parts and zero
  // pieces. If that first piece fails, drop removes the entry again.
  auto it = staged_.try_emplace(upload).first;
  Staged& staged = it->second;
  // Each piece comes once and in turn: a repeated or skipped one would put the bytes together wrong.
  const bool in_turn = seq == staged.pieces && (part + 1 == staged.parts.size() || part == staged.parts.size());
  if (!in_turn || bytes.size() > kUploadPieceBytes) {
    drop(it);
    return Outcome<void>::fail(kInvalidMessage);
  }
  // Written as a subtraction so the sum can't overflow; bytes_ only grows after this check, so it
  // never exceeds the bound. Example: with 254 MiB staged, a 4 MiB piece is refused because 4 MiB
  // > 2 MiB.
  if (bytes.size() > kUploadWindowBytes - bytes_) {
    drop(it);
    return Outcome<void>::fail(std::string(kUploadTooLarge));
  }
  // Opening a new part happens only when the piece named the next part, so the bytes always go
  // into the last part.
  if (part == staged.parts.size()) staged.parts.emplace_back();
  staged.parts.back().insert(staged.parts.back().end(), bytes.begin(), bytes.end());
  ++staged.pieces;
  staged.bytes += bytes.size();
  bytes_ += bytes.size();
  // The time is taken afresh on each accepted piece; dropIdle measures the quiet period from it.
  staged.last = clock_();
  return Outcome<void>::ok();
}

// The parts are moved out before drop, which frees the entry and subtracts its bytes from the
// window's total.
std::optional<std::vector<std::vector<std::uint8_t>>> Uploads::take(const std::string& upload) {
  auto it = staged_.find(upload);
  if (it == staged_.end()) return std::nullopt;
  auto parts = std::move(it->second.parts);
  drop(it);
  return parts;
}

void Uploads::dropIdle() {
  const auto now = clock_();
  // The next position is saved before drop, because erasing from the map invalidates the iterator
  // being dropped.
  for (auto it = staged_.begin(); it != staged_.end();) {
    auto next = std::next(it);
    if (now - it->second.last >= kUploadIdle) drop(it);
    it = next;
  }
}

// Every removal goes through here, so bytes_ always equals the sum of the entries' bytes.
void Uploads::drop(std::map<std::string, Staged>::iterator it) {
  bytes_ -= it->second.bytes;
  staged_.erase(it);
}

CommandReply receive_message(App& app, const InvokeHandler& handler, Uploads& uploads, std::string_view raw,
                             const InvokeOrigin& from) {
  // Stale uploads are cleared on every message, so no timer is needed; an upload counts as quiet
  // only until the window's next message arrives.
  uploads.dropIdle();
  if (auto refused = refuse_origin(app, from)) return *refused;
  // A plain command goes on as it is.
  std::optional<json> parsed = read_json(raw);
  // Anything that isn't an upload object, including text that doesn't parse, is passed on
  // unchanged; dispatch_invoke parses it again and makes its own checks.
  if (!parsed || !parsed->is_object() || !parsed->contains("upload")) return dispatch_invoke(app, handler, raw, from);
  const json& msg = *parsed;
  // The key is checked before any bytes are kept, so a message without this start's key can't fill
  // the window's bound.
  if (auto refused = refuse_key(app, msg)) return *refused;
  if (!msg.at("upload").is_string()) return CommandReply::failure(kInvalidMessage);
  const std::string upload = msg.at("upload").get<std::string>();
  if (msg.contains("chunk")) {
    const json& chunk = msg.at("chunk");
    auto count = [&](const char* key) -> std::optional<std::uint64_t> {
      if (!msg.contains(key) || !msg.at(key).is_number_unsigned()) return std::nullopt;
      return msg.at(key).get<std::uint64_t>();
    };
    const auto seq = count("seq"), part = count("part");
    if (!seq || !part || !chunk.is_binary()) {
      (void)uploads.take(upload);
      return CommandReply::failure(kInvalidMessage);
    }
    if (auto added = uploads.append(upload, *seq, *part, chunk.get_binary()); !added)
      return CommandReply::failure(added.error);
    return CommandReply::success(nullptr);
  }
  // The command itself is a message of its own, as text, whose byte placeholders the parts fill.
  auto parts = uploads.take(upload);
  const json* command = msg.contains("command") ? &msg.at("command") : nullptr;
  if (!parts || !command || !command->is_string()) return CommandReply::failure(kInvalidMessage);
  // The spans point into `parts`, which lives until this function returns; dispatch_invoke reads
  // them only while parsing.
  ByteParts views(parts->begin(), parts->end());
  return dispatch_invoke(app, handler, command->get_ref<const std::string&>(), from, views);
}

CommandReply dispatch_invoke(App& app, const InvokeHandler& handler, std::string_view raw, const InvokeOrigin& from,
                             const ByteParts& parts) {
  // Checked again here because this function is also reached directly, without receive_message.
  if (auto refused = refuse_origin(app, from)) return *refused;
  // A key given twice inside the arguments is an argument error, not "last one wins".
  std::optional<RepeatedKey> repeated;
  std::optional<json> parsed = read_json(raw, &repeated, &parts);
  if (!parsed || !parsed->is_object()) return CommandReply::failure(kInvalidMessage);
  const json& msg = *parsed;
  std::string duplicate, duplicate_arg;
  // Only repeats inside "args" are reported. Example: {"args":{"a":1,"a":2}} gives "invalid args
  // `a` … duplicate field `a`", and {"args":{"opts":{"b":1,"b":2}}} names the top-level argument:
  // "invalid args `opts` … duplicate field `b`".
  if (repeated && !repeated->where.empty() && repeated->where[0] == "args") {
    duplicate = repeated->key;
    duplicate_arg = repeated->where.size() >= 2 ? repeated->where[1] : repeated->key;
  }
  // The key is checked before the duplicate error is returned, so a message without the key never
  // learns about its arguments.
  if (auto refused = refuse_key(app, msg)) return *refused;
  if (!msg.contains("cmd") || !msg.at("cmd").is_string()) return CommandReply::failure("The command has no name.");
  const std::string cmd = msg.at("cmd").get<std::string>();
  const json& args = msg.contains("args") && !msg.at("args").is_null() ? msg.at("args") : kEmptyArgs;

  if (!duplicate.empty())
    return CommandReply::failure(invalid_args_error(duplicate_arg, cmd, "duplicate field `" + duplicate + "`"));

  // Shell commands need both the command name and the posting window's label in the grant; program
  // commands skip this check and go to the handler.
  if (cmd.rfind("plugin:", 0) == 0) {
    const Grant& grant = app.context().grant;
    bool granted = grant.commands.contains(cmd) && grant.windows.contains(from.window_label);
    if (!granted) return CommandReply::failure(cmd + " not allowed");
    if (auto outcome = shell_command(app, cmd, args, from)) return reply_of(*outcome);
    return CommandReply::failure(command_not_found(cmd));
  }
  // A handler that throws a std::exception is answered with that exception's text; a handler that
  // returns nothing falls through to "not found".
  if (handler) {
    try {
      if (auto outcome = handler(app, cmd, args)) return reply_of(*outcome);
    } catch (const std::exception& e) {
      return CommandReply::failure(e.what());
    }
  }
  return CommandReply::failure(command_not_found(cmd));
}

std::string bridge_script(std::string_view invoke_key, std::string_view platform) {
  // Runs in the bridge's own script world: the key, the handler and this world's builtins
  // are out of every page script's reach. The page's requests arrive as events on its
  // window, which only documents of the page's own origin can send.
  std::string s;
  s += "(() => {\n";
  // Injecting the script twice leaves the first copy in place; with no message handler available,
  // no invoke is defined at all.
  s += "  if (window.__NORVELA__) return;\n";
  s += "  const key = " + js_string(invoke_key) + ";\n";
  s += "  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers." +
       std::string(kBridgeHandler) + ";\n";
  s += "  if (!handler) return;\n";
  s += "  const CALL = " + js_string(kBridgeCallEvent) + ", REPLY = " + js_string(kBridgeReplyEvent) + ";\n";
  // Each call from the page is a CustomEvent whose detail carries a numeric id. A byte piece is
  // posted as a chunk under upload "p"+id. A call that had parts is wrapped in {key, upload,
  // command}, while one without parts is posted as the plain command. The reply text goes back as
  // an event tagged with the same id. Malformed calls, and args that aren't JSON, are answered
  // with the invalid-message text without posting anything.
  s += R"JS(  const post = handler.postMessage.bind(handler);
  const send = (cmd, args) => post(JSON.stringify({ key, cmd, args: args ?? {} }));
  const invoke = (cmd, args) => send(cmd, args).then((raw) => {
    const reply = JSON.parse(raw);
    if (reply.ok) return reply.value;
    throw reply.error;
  });
  const BYTES = "\u0000norvela-bytes";
  const INVALID = JSON.stringify({ ok: false, error: "The command message isn’t valid." });
  const count = (n) => Number.isInteger(n) && n >= 0;
  // The page's calls arrive as copies made for this world: a piece of a byte part
  // {id, seq, part, piece (base64)}, kept by the host under the call's upload, or the call itself
  // {id, cmd, args (JSON text), parts (how many byte parts went ahead)}.
  window.addEventListener(CALL, (e) => {
    const call = e.detail;
    if (!call || typeof call !== "object" || typeof call.id !== "number") return;
    const { id, cmd, args, seq, part, piece, parts } = call;
    const answer = (raw) => window.dispatchEvent(new CustomEvent(REPLY, { detail: JSON.stringify({ id, raw }) }));
    const upload = "p" + id;
    let sent;
    if (typeof piece === "string" && count(seq) && count(part)) {
      sent = post(JSON.stringify({ key, upload, seq, part, chunk: { [BYTES]: piece } }));
    } else if (typeof cmd === "string" && typeof args === "string" && count(parts)) {
      let parsed;
      try { parsed = JSON.parse(args); } catch { answer(INVALID); return; }
      const command = JSON.stringify({ key, cmd, args: parsed ?? {} });
      sent = post(parts > 0 ? JSON.stringify({ key, upload, command }) : command);
    } else {
      answer(INVALID);
      return;
    }
    sent.then(answer, (err) => answer(JSON.stringify({ ok: false, error: String(err) })));
  });
  Object.defineProperty(window, "__NORVELA__", {
    value: Object.freeze({ invoke, platform: )JS" +
       js_string(platform) + R"JS( }),
    configurable: false, enumerable: false, writable: false,
  });
})();
)JS";
  return s;
}

// The page's half never sees the key; it can only dispatch call events and wait for reply events
// with a matching id.
std::string page_bridge_script(std::string_view platform) {
  // The page's half: no key and no handler, only events to the bridge's world.
  std::string s;
  s += "(() => {\n";
  s += "  if (window.__NORVELA__) return;\n";
  s += "  const CALL = " + js_string(kBridgeCallEvent) + ", REPLY = " + js_string(kBridgeReplyEvent) + ";\n";
  // Arrays of at least 1024 byte-valued numbers, and every Uint8Array, are replaced in the args
  // text by their index among the parts. Each part is sent in 4 MiB pieces, with seq counting
  // across all parts; a 10 MiB file goes as seq 0, 1, 2 of part 0, at 4, 4 and 2 MiB. The do-while
  // sends one empty piece for an empty array, so the host still creates that part.
  s += R"JS(  // Byte arrays (pack files) go ahead of their call in pieces of 4 MiB as base64 text, one
  // exchange each, so the page's thread never handles a whole large file in one step and runs
  // its other work between pieces. The call's text names each byte array by its index.
  const BYTES = "\u0000norvela-bytes", PIECE = 4 << 20;
  const isByteArray = (v) => {
    if (!Array.isArray(v) || v.length < 1024) return false;
    for (let i = 0; i < v.length; i++) {
      const x = v[i];
      if (typeof x !== "number" || (x & 255) !== x) return false;
    }
    return true;
  };
  const base64 = (u8) => {
    if (typeof u8.toBase64 === "function") return u8.toBase64();
    let s = "";
    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const waiting = new Map();
  let next = 1;
  window.addEventListener(REPLY, (e) => {
    if (typeof e.detail !== "string") return;
    const { id, raw } = JSON.parse(e.detail);
    const done = waiting.get(id);
    if (!done) return;
    waiting.delete(id);
    done(raw);
  });
  const exchange = (detail) => new Promise((done) => {
    waiting.set(detail.id, done);
    window.dispatchEvent(new CustomEvent(CALL, { detail }));
  });
  const invoke = async (cmd, args) => {
    const id = next++;
    const parts = [];
    const text = JSON.stringify(args ?? {}, function (k, v) {
      if (v instanceof Uint8Array) parts.push(v);
      else if (isByteArray(v)) parts.push(Uint8Array.from(v));
      else return v;
      return { [BYTES]: parts.length - 1 };
    });
    let seq = 0;
    for (let part = 0; part < parts.length; part++) {
      const bytes = parts[part];
      let at = 0;
      do {
        const piece = base64(bytes.subarray(at, at + PIECE));
        const reply = JSON.parse(await exchange({ id, seq: seq++, part, piece }));
        if (!reply.ok) throw reply.error;
        at += PIECE;
      } while (at < bytes.length);
    }
    const reply = JSON.parse(await exchange({ id, cmd, args: text, parts: parts.length }));
    if (reply.ok) return reply.value;
    throw reply.error;
  };
  Object.defineProperty(window, "__NORVELA__", {
    value: Object.freeze({ invoke, platform: )JS" +
       js_string(platform) + R"JS( }),
    configurable: false, enumerable: false, writable: false,
  });
})();
)JS";
  return s;
}

// Only primary-button clicks without meta or alt, on links that open in a new window (target
// _blank, a base target, or ctrl/shift) and use http, https, mailto or tel, are cancelled and sent
// to open_url. Every other click is left to the web view, and failures are swallowed.
std::string OpenerService::page_script() const {
  // Links that ask for a new window go to the system's handler for the opener's schemes.
  return R"JS((() => {
  const invoke = (cmd, args) => window.__NORVELA__ && window.__NORVELA__.invoke(cmd, args);
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.composedPath().find((el) => el instanceof Node && el.nodeName && el.nodeName.toUpperCase() === "A");
    if (!a || !a.href) return;
    const base = document.querySelector("base[target]");
    const target = a.target || (base && base.target);
    if (!(target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    const url = new URL(a.href, document.baseURI);
    if (["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) {
      e.preventDefault();
      Promise.resolve(invoke("plugin:opener|open_url", { url: url.href })).catch(() => {});
    }
  });
})();
)JS";
}

// An empty scope lets nothing through; otherwise one matching pattern is enough.
bool in_opener_scope(const Context& context, std::string_view url) {
  for (const auto& pattern : context.grant.opener_scope)
    if (glob_match(pattern, url)) return true;
  return false;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative "*" matching with backtracking to the last star.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch after a star, the star takes one more character of the text and matching
      // starts again from just after it.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string url_origin(std::string_view url) {
  // An address without "://", such as "mailto:x", has no origin and gives empty text.
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  auto rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string authority(rest.substr(0, end));
  // Anything up to the last '@' is user information and not part of the origin.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string out = scheme + "://" + authority;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  // The default port is not part of the origin's text.
  if (out.size() > 3 && out.ends_with(":80") && out.rfind("http://", 0) == 0) out.resize(out.size() - 3);
  if (out.ends_with(":443") && out.rfind("https://", 0) == 0) out.resize(out.size() - 4);
  return out;
}

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // Each field must be non-empty decimal digits without a leading zero, except for "0" itself.
  auto number = [](std::string_view s, std::uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  // The build part is split off at the first '+' before the pre-release part is split at the first
  // '-', so "1.2.3-rc.1+b5" gives pre "rc.1" and build "b5". A '+' or '-' followed by nothing
  // fails.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos) return std::nullopt;
  if (!number(text.substr(0, d1), v.major) || !number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !number(text.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

// Gives back the parsed form: the pre-release and build parts are added only when they are
// non-empty.
std::string SemVer::str() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// Each setter stores one piece of state and returns the builder, so calls can be chained before
// build.
Builder::Builder(std::string invoke_key) : key(std::move(invoke_key)) {}

Builder& Builder::service(std::unique_ptr<Service> s) {
  services.push_back(std::move(s));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler h) {
  handler = std::move(h);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_hook = std::move(hook);
  return *this;
}

}  // namespace norvela::shell
