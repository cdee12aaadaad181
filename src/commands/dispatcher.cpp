#include "commands/dispatcher.hpp"

#include <atomic>

#include "base/fields.hpp"
#include "base/pool.hpp"

namespace commands {

Reply ok_null() { return Reply{true, "null"}; }
Reply ok(const Json& value) { return Reply{true, base::dump(value)}; }
Reply ok(const OJson& value) { return Reply{true, base::dump(value)}; }
Reply ok_text(const std::string& text) { return Reply{true, base::quote(text)}; }
Reply ok_bool(bool value) { return Reply{true, value ? "true" : "false"}; }
Reply fail(const std::string& text) { return Reply{false, base::quote(text)}; }
Reply fail_object(const Json& value) { return Reply{false, base::dump(value)}; }
Reply fail_object(const OJson& value) { return Reply{false, base::dump(value)}; }

// ---- arguments ----

Args::Args(std::string command, Json object) : command_(std::move(command)), object_(std::move(object)) {}

ArgError Args::error(const char* key, const std::string& detail) const {
  return ArgError(base::fields::invalid_args(key, command_, detail));
}

const Json& Args::value(const char* key) const {
  if (object_.is_object()) {
    auto it = object_.find(key);
    if (it != object_.end()) return *it;
  }
  throw error(key, "command " + command_ + " missing required key " + key);
}

const Json* Args::optional_value(const char* key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

// ---- frames ----

std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

std::string panic_text(std::uint64_t task, const std::optional<std::string>& message) {
  std::string out = "task " + std::to_string(task) + " panicked";
  if (!message) return out;
  out += " with message \"";
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : *message) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 16) out += hex[c >> 4];
          out += hex[c & 15];
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

namespace {
std::atomic<std::uint64_t> next_task{1};

std::optional<Reply> run_guarded(const Command& cmd, Call& call) {
  try {
    return cmd.handler(call);
  } catch (const ArgError& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    if (cmd.on_abnormal_end) return *cmd.on_abnormal_end;
    return fail(panic_text(call.task, std::string(e.what())));
  } catch (...) {
    if (cmd.on_abnormal_end) return *cmd.on_abnormal_end;
    return fail(panic_text(call.task, std::nullopt));
  }
}
}  // namespace

Dispatcher::Dispatcher(host::Host& host, std::shared_ptr<app::AppState> state)
    : ctx_{host, std::move(state)}, table_(table()) {}

void Dispatcher::add(Command command) {
  for (auto& c : table_)
    if (c.name == command.name) {
      c = std::move(command);
      return;
    }
  table_.push_back(std::move(command));
}

bool Dispatcher::has(const std::string& name) const {
  for (const auto& c : table_)
    if (c.name == name) return true;
  return false;
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& c : table_) out.push_back(c.name);
  return out;
}

bool Dispatcher::dispatch(const std::string& name, const Json& args, Responder respond) {
  const Command* cmd = nullptr;
  for (const auto& c : table_)
    if (c.name == name) {
      cmd = &c;
      break;
    }
  if (!cmd) return false;

  if (cmd->frame == Frame::Quick) {
    Call call{ctx_, Args(name, args), respond, next_task.fetch_add(1)};
    if (auto reply = run_guarded(*cmd, call)) respond(std::move(*reply));
    return true;
  }

  // Asynchronous: decoding and work on a pool thread, the reply on the main thread.
  auto task = next_task.fetch_add(1);
  std::shared_ptr<void> receipt = cmd->on_receipt ? cmd->on_receipt(args) : nullptr;
  Context* ctx = &ctx_;
  base::Pool::shared().submit([ctx, cmd, name, args, respond, task, receipt] {
    Responder on_main = [ctx, respond](Reply r) {
      ctx->host.post_main([respond, r = std::move(r)]() mutable { respond(std::move(r)); });
    };
    Call call{*ctx, Args(name, args), on_main, task, receipt};
    if (auto reply = run_guarded(*cmd, call)) on_main(std::move(*reply));
  });
  return true;
}

std::vector<Command> table() {
  std::vector<Command> all;
  for (auto part : {shell_commands, catalog_commands, browse_commands, preview_commands,
                    metadata_commands, benchmark_commands, update_commands, transfer_commands,
                    xmp_commands, clipboard_commands, layout_commands, workflow_commands,
                    drag_commands}) {
    for (auto& c : part()) all.push_back(std::move(c));
  }
  return all;
}

}  // namespace commands
