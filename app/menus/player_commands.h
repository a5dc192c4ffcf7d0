// Player commands by name: the catalogue, registration with the native handler registry,
// the invocation with its item document, the host callbacks, the dispatcher, the result
// conventions every command follows and the shell page handlers of template pages.
// GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records.h"

extern "C" {
// Host callbacks handed to the registry; the user data is the shared HandlerContext.
int tpmenus_handler_callback(const char *name, void *user);
void tpmenus_alert_callback(const char *text, void *user);
const char *tpmenus_translate_callback(const char *key, const char *fallback, void *user);
void tpmenus_indicator_callback(int on, void *user);
int tpmenus_uuid_callback(char *buffer, int size, void *user);
}

namespace tpmenus {

class PlayerMenuState;

struct MenuHandlerResult {
  std::string handler;
  std::string parameter;
  int32_t code = 0;
  bool ok = false;
  std::string message;
  bool registered = false;
  bool operator==(const MenuHandlerResult &) const = default;
};

struct CommandEntry {
  std::string name;
  std::string what;
};

namespace PlayerMenuHandlers {
const std::vector<CommandEntry> &catalogue();  // 38 commands
const CommandEntry &extras();                  // the 39th
std::vector<std::string> allNames();
const std::set<std::string> &destructiveParameters();
bool isDestructive(const std::string &parameter);
// The catalogue description of a name, or none.
std::optional<std::string> description(const std::string &name);
// Names that always answer "not implemented".
bool isUnimplemented(const std::string &name);
}  // namespace PlayerMenuHandlers

// What the command path needs of the shell state.
class CommandShell {
 public:
  virtual ~CommandShell();
  virtual PlayerMenuState &menu() = 0;
  // The page shown and the template it belongs to.
  virtual const std::string &templatePage() const = 0;
  virtual const std::string &templatePageTemplate() const = 0;
  virtual void openTemplatePage(const std::string &page, const std::string &templateName) = 0;
  virtual void setHandlerAlert(const std::string &text) = 0;
  virtual void setRegisteredHandlerCount(int count) = 0;
};

// The one context behind every registration and host callback. The hooks stay empty in
// the application; tests set them.
struct HandlerContext {
  CommandShell *shell = nullptr;  // cleared when that shell goes away
  std::function<void(const std::string &)> alert;
  std::function<std::string(const std::string &, const std::string &)> translate;
  std::function<void(bool)> indicator;
  std::function<std::string()> uuid;
  static HandlerContext &shared();
};

// A command: shell, parameter, section; answers 0 or -3 through the result operations.
using CommandFn = std::function<int32_t(CommandShell &, const std::string &, const std::string &)>;
// Installs the implementation of a catalogue command (none: back to "not implemented").
void setCommand(const std::string &name, CommandFn fn);

int32_t handlerResultOK(const std::string &message);
int32_t handlerResultFail(const std::string &message);
int32_t handlerNotImplemented(const std::string &description);

std::string itemJSON(const std::string &handler, const std::string &parameter, const tpshell::TemplateNode *node,
                     const std::optional<std::string> &sectionOverride);

MenuHandlerResult invokeMenuHandler(CommandShell &shell, const std::string &name, const std::string &parameter,
                                    const tpshell::TemplateNode *node, const std::optional<std::string> &section,
                                    bool showNotice);
MenuHandlerResult invokeMenuNode(CommandShell &shell, const tpshell::TemplateNode &node,
                                 const std::optional<std::string> &parameterOverride,
                                 const std::optional<std::string> &sectionOverride, bool showNotice);
void runNativeHandler(CommandShell &shell, const tpshell::TemplateNode &node);
void handleShellPageHandler(CommandShell &shell, const std::string &name, const tpshell::TemplateNode &node);
int32_t dispatchHandler(CommandShell &shell, const std::string &name, const std::string &parameter,
                        const std::string &section);

int registerPlayerMenuHandlers(CommandShell &shell);
// Resets the registry, installs the callbacks and the context, registers the commands.
int startHandlers(CommandShell &shell);
bool isHandlerRegistered(const std::string &name);

struct TemplateScan {
  int required = 0;
  int missing = 0;
  std::vector<std::string> missingNames;
};
TemplateScan scanTemplateHandlers(const std::string &templateJSON);

}  // namespace tpmenus
