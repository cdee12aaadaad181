// The page's permissions for the host's own commands (window, menu, dialog,
// event and the like). A host command is named "plugin:" + component + "|" +
// command; the set grants each allowed command to the window "main" for the
// packaged page only. The application's own commands are not checked here.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace permissions {

// Every allowed host command identifier.
std::span<const std::string_view> allowed_commands();

// Who makes a call: the window's label and whether the page is one of the
// packaged assets.
struct Caller {
  std::string_view window = "main";
  bool packaged_page = true;
};

bool allowed(std::string_view identifier, const Caller& caller);

// The host's refusal text for a command outside the set.
std::string refusal_text(std::string_view identifier);

}  // namespace permissions
