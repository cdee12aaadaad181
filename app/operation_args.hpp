// The host operations' arguments as the page sends them, read without a
// display: one reader for every operation, and the options of the native
// dialogs with the answers they give.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace window {

// Reads one operation's arguments by key. Readers are lenient where the page
// may leave a value out: a missing or mistyped optional value reads as
// nothing, and the operation decides what that means.
class OperationArgs {
 public:
  // `name` is the operation's full name ("plugin:event|listen").
  OperationArgs(const std::string& name, const base::Json& args);

  // A string, or "" when absent or not a string.
  std::string text(const char* key) const;
  // A boolean, or nothing.
  std::optional<bool> flag(const char* key) const;
  // Absent: `fallback`. Any other type than a boolean throws the JSON
  // reader's type error, which the page receives as the rejection.
  bool flag_or(const char* key, bool fallback) const;
  // A non-negative integer, or nothing.
  std::optional<std::uint64_t> unsigned_number(const char* key) const;
  // An integer within int's range (a resource id), or nothing.
  std::optional<int> integer(const char* key) const;
  // The value under `key`, null when absent.
  const base::Json& value(const char* key) const;

  // The refusal of one argument: "invalid args `KEY` for command `CMD`",
  // CMD being the part of the name after '|'.
  std::string invalid(const char* key) const;

 private:
  const base::Json* find(const char* key) const;
  std::string command_;
  const base::Json& args_;
};

// ---- the native dialogs ----

// The file or folder picker ("plugin:dialog|open").
struct OpenOptions {
  bool directory = false;  // pick folders rather than files
  bool multiple = false;
  std::string title;  // empty: the toolkit's own
  // The folder it opens in (empty: the toolkit's choice, its recent files).
  std::string folder;
  // The buttons' labels in the page's language (empty: the toolkit's own).
  std::string accept_label, cancel_label;
};
OpenOptions open_options(const OperationArgs& args);
// The answer: null when cancelled; the list of chosen paths when several may
// be chosen, else the first one (null for none).
base::Json open_answer(const std::optional<std::vector<std::string>>& chosen, bool multiple);

// The message box ("plugin:dialog|message"): two buttons; the answer is the
// label of the one pressed, the cancel label also when the box is closed.
struct MessageOptions {
  enum Kind { Info, Warning, Error };
  std::string message, title;
  Kind kind = Info;
  std::string ok_label = "Ok", cancel_label = "Cancel";
};
MessageOptions message_options(const OperationArgs& args);

}  // namespace window
