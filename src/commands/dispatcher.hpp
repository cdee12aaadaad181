// The one dispatcher: the command table, argument decoding, the quick and
// asynchronous frames and the reply.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/lifecycle.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "host/host.hpp"

namespace commands {

using base::Json;
using base::OJson;

// A settled call: `json` is the JSON text of the value (ok) or of the
// rejection (a JSON string, or the thumbnail error object).
struct Reply {
  bool ok = true;
  std::string json = "null";
};
using Responder = std::function<void(Reply)>;

Reply ok_null();
Reply ok(const Json& value);
Reply ok(const OJson& value);
Reply ok_text(const std::string& text);
Reply ok_bool(bool value);
Reply fail(const std::string& text);
Reply fail_object(const Json& value);
Reply fail_object(const OJson& value);

// Turns a module result into a reply: values go through `to_json`.
template <class T, class F>
Reply from(const std::expected<T, std::string>& r, F&& to_json) {
  if (!r) return fail(r.error());
  return ok(to_json(*r));
}
inline Reply from(const std::expected<void, std::string>& r) { return r ? ok_null() : fail(r.error()); }

// Refusal of one argument; its text is the host's decoding text.
struct ArgError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a command's arguments by key with the readers of base::fields. Every
// reader throws ArgError with
//   "invalid args `KEY` for command `CMD`: DETAIL".
class Args {
 public:
  Args(std::string command, Json object);
  const std::string& command() const { return command_; }

  std::string text(const char* key) const { return take(key, base::fields::text(value(key))); }
  std::vector<std::string> texts(const char* key) const { return take(key, base::fields::texts(value(key))); }
  std::uint8_t u8(const char* key) const { return take(key, base::fields::whole<std::uint8_t>(value(key))); }
  std::uint32_t u32(const char* key) const { return take(key, base::fields::whole<std::uint32_t>(value(key))); }
  std::uint64_t u64(const char* key) const { return take(key, base::fields::whole<std::uint64_t>(value(key))); }
  std::int64_t i64(const char* key) const { return take(key, base::fields::whole<std::int64_t>(value(key))); }
  double number(const char* key) const { return take(key, base::fields::number(value(key))); }
  bool flag(const char* key) const { return take(key, base::fields::flag(value(key))); }
  std::optional<std::string> optional_text(const char* key) const {
    return optional_record<std::string>(key, base::fields::text);
  }
  // The value under `key` (present, any type); for record readers.
  const Json& value(const char* key) const;
  // Absent or null: nullopt.
  const Json* optional_value(const char* key) const;

  // A record read by `reader` (Json -> std::expected<T, std::string>).
  template <class T, class F>
  T record(const char* key, F&& reader) const {
    return take(key, reader(value(key)));
  }
  template <class T, class F>
  std::optional<T> optional_record(const char* key, F&& reader) const {
    const Json* v = optional_value(key);
    if (!v) return std::nullopt;
    return take(key, reader(*v));
  }
  template <class T, class F>
  std::vector<T> records(const char* key, F&& reader) const {
    return take(key, base::fields::list(value(key), reader));
  }

  ArgError error(const char* key, const std::string& detail) const;

 private:
  template <class T>
  T take(const char* key, std::expected<T, std::string> r) const {
    if (!r) throw error(key, r.error());
    return std::move(*r);
  }
  std::string command_;
  Json object_;
};

struct Context {
  host::Host& host;
  std::shared_ptr<app::AppState> state;
};

// One invocation as the handler sees it.
struct Call {
  Context& ctx;
  Args args;
  Responder respond;
  std::uint64_t task = 0;
  // What the command's on_receipt kept for this very call (or null).
  std::shared_ptr<void> receipt = nullptr;
};

// A handler answers with a Reply, or with nullopt when it kept `respond`
// to answer later (or never, as restart_app).
using Handler = std::function<std::optional<Reply>(Call&)>;

enum class Frame {
  Quick,  // runs on the main thread, replies before dispatch returns
  Async,  // runs on the blocking pool, replies through post_main
};

struct Command {
  std::string name;
  Frame frame;
  Handler handler;
  // For a yes/no command without an error path: the answer when the work
  // ended abnormally.
  std::optional<Reply> on_abnormal_end = std::nullopt;
  // For an asynchronous command: called on the main thread when the call
  // arrives, before it waits for a worker (commands sent after it see what it
  // did). What it returns is handed to this call's handler and dropped with
  // the call. Optional.
  std::function<std::shared_ptr<void>(const Json& args)> on_receipt = nullptr;
};

class Dispatcher {
 public:
  Dispatcher(host::Host& host, std::shared_ptr<app::AppState> state);
  // False when `name` matches no command; the caller then rejects with
  // not_found_text(name). `respond` is called exactly once otherwise, on the
  // main thread.
  bool dispatch(const std::string& name, const Json& args, Responder respond);
  // Registers (or replaces) a command; used by tests to exercise the frame.
  void add(Command command);
  bool has(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  Context ctx_;
  std::vector<Command> table_;
};

std::string not_found_text(const std::string& name);
// "task N panicked with message \"...\"" / "task N panicked".
std::string panic_text(std::uint64_t task, const std::optional<std::string>& message);

// The application's command table, gathered from its areas
// (src/commands/<area>.cpp).
std::vector<Command> table();
std::vector<Command> shell_commands();     // folders, favourites, diagnostic, feedback, restart, quit
std::vector<Command> catalog_commands();   // marks, viewed flags, crop guides, backup
std::vector<Command> browse_commands();    // roots, folders, photos, detection
std::vector<Command> preview_commands();   // thumbnail, preview_info
std::vector<Command> metadata_commands();  // photo metadata, exposure analysis
std::vector<Command> benchmark_commands(); // folder benchmark
std::vector<Command> update_commands();    // update check and install
std::vector<Command> transfer_commands();  // copy or move runs, cancel
std::vector<Command> xmp_commands();       // metadata inspection, apply, restore
std::vector<Command> clipboard_commands(); // copy to and paste from the system clipboard
std::vector<Command> layout_commands();    // layout review, working-copy export, cancel
std::vector<Command> workflow_commands();  // editor hand-off: prepare, execute, applications
std::vector<Command> drag_commands();      // drags out of the window

}  // namespace commands
