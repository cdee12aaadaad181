// The strict JSON reader of the records the program reads back (tool output,
// transfer reports and plans).
//
// Unlike a DOM it knows where every value ends, so a decoder can name the
// place of each fault: a key given twice, a value of the wrong type, a
// number as written. A fault reads "<what> at line L column C"; the column
// counts the bytes of the line up to and including the byte at fault (the
// last byte when the text ended early).
//
// Two ways in:
//  - `parse`: one whole document as a tree of `Value`s;
//  - `Reader`: value by value, for a decoder that reports a member's fault
//    before it reads on.
// Strings must be well-formed UTF-8 with paired surrogate escapes; keys may
// repeat (the decoder decides what a repeated key means, and `key_end` names
// its place).
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base::strict {

// A fault and the offset just past the byte it names.
struct Fault {
  std::string message;
  std::size_t end = 0;
};

// "<message> at line L column C" within `text`.
std::string located(std::string_view text, const Fault& fault);

template <class T>
using Result = std::expected<T, Fault>;

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  struct Member;
  Kind kind = Kind::Null;
  bool boolean = false;
  bool integral = false;        // a number written without fraction or exponent
  std::string text;             // a string's content, or a number as written
  std::vector<Value> items;     // an array's elements
  std::vector<Member> members;  // an object's members in written order
  std::size_t end = 0;          // the offset just past the value
};

struct Value::Member {
  std::string key;
  std::size_t key_end = 0;  // the offset just past the key's closing quote
  Value value;
};

// How a type error names a value: "null", "boolean `true`", "string \"a\"",
// "integer `3`", "floating point `1.5`", "sequence", "map".
std::string describe(const Value& value);

// How a misspelt `true`, `false` or `null` is reported:
//  - Word: "expected value" at its first byte;
//  - Letter: "expected ident" at the first wrong letter, or "EOF while
//    parsing a value" when the text ends inside the word.
enum class Literals { Word, Letter };

struct Options {
  // A container nested deeper than this below the top value (a top-level
  // container is at depth 0) is refused: "recursion limit exceeded".
  int max_depth = 512;
  Literals literals = Literals::Word;
};

class Reader {
 public:
  explicit Reader(std::string_view text, Options options = {}) : s_(text), options_(options) {}

  // Skips space, tab, line feed and carriage return.
  void skip_space();
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }  // not at the end
  std::size_t offset() const { return i_; }

  // A fault at the byte under the cursor (at the end when none is left).
  std::unexpected<Fault> fail(std::string message) const;

  // The value at the cursor, read whole.
  Result<Value> value();
  // The object at the cursor, member by member: `each(key, key_end)` is
  // called with the cursor on the member's value and must read it.
  Result<void> members(const std::function<Result<void>(std::string key, std::size_t key_end)>& each);
  // After the last value only space may follow: "trailing characters".
  Result<void> finish();

 private:
  Result<void> container(char close, const std::function<Result<void>()>& item);
  Result<std::string> string();
  Result<void> number(Value& out);
  Result<void> literal(std::string_view word);
  Result<char32_t> hex4();

  std::string_view s_;
  Options options_;
  std::size_t i_ = 0;
  int depth_ = 0;  // containers open around the cursor
};

// One whole document: a value with nothing but space around it.
Result<Value> parse(std::string_view text, Options options = {});

}  // namespace base::strict
