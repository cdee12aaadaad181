#include "operation_args.hpp"

#include "base/fields.hpp"

namespace window {

OperationArgs::OperationArgs(const std::string& name, const base::Json& args)
    : command_(name.substr(name.find('|') + 1)), args_(args) {}

const base::Json* OperationArgs::find(const char* key) const {
  // Arguments that are no object have no keys (find answers end()).
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string OperationArgs::text(const char* key) const {
  const base::Json* v = find(key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<bool> OperationArgs::flag(const char* key) const {
  const base::Json* v = find(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

bool OperationArgs::flag_or(const char* key, bool fallback) const { return args_.value(key, fallback); }

std::optional<std::uint64_t> OperationArgs::unsigned_number(const char* key) const {
  const base::Json* v = find(key);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<int> OperationArgs::integer(const char* key) const {
  const base::Json* v = find(key);
  if (!v) return std::nullopt;
  // Checked against int's range: a larger number must not wrap onto an id.
  auto n = base::fields::whole<int>(*v);
  if (!n) return std::nullopt;
  return *n;
}

const base::Json& OperationArgs::value(const char* key) const {
  static const base::Json null;
  const base::Json* v = find(key);
  return v ? *v : null;
}

std::string OperationArgs::invalid(const char* key) const {
  return base::fields::invalid_args(key, command_);
}

OpenOptions open_options(const OperationArgs& args) {
  return {args.flag_or("directory", false), args.flag_or("multiple", false), args.text("title"),
          args.text("defaultPath"), args.text("acceptLabel"), args.text("cancelLabel")};
}

base::Json open_answer(const std::optional<std::vector<std::string>>& chosen, bool multiple) {
  if (!chosen) return nullptr;
  if (multiple) return *chosen;
  if (chosen->empty()) return nullptr;
  return chosen->front();
}

MessageOptions message_options(const OperationArgs& args) {
  MessageOptions o;
  o.message = args.text("message");
  o.title = args.text("title");
  const std::string kind = args.text("kind");
  o.kind = kind == "warning" ? MessageOptions::Warning : kind == "error" ? MessageOptions::Error : MessageOptions::Info;
  // An empty label would leave a button without text.
  if (auto ok = args.text("okLabel"); !ok.empty()) o.ok_label = ok;
  if (auto cancel = args.text("cancelLabel"); !cancel.empty()) o.cancel_label = cancel;
  return o;
}

}  // namespace window
