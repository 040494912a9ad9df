#include "gui/dialogs.h"

#include <dlfcn.h>

#include <array>
#include <string>

#include "base/failure.h"
#include "base/modules.h"
#include "base/termination.h"
#include "gui/gui_module.h"

namespace gatehop {
namespace {

// Opens the GTK module on first use (base/modules.h).
class GtkModuleDialogs : public Dialogs {
 public:
  bool error_box(const std::string& title, const std::string& message) override {
    auto fn = reinterpret_cast<gatehop_gui_error_box_fn>(symbol(GATEHOP_GUI_ERROR_BOX_SYMBOL));
    return fn && fn(title.c_str(), message.c_str(), termination_fd()) == 0;
  }

  std::string load_problem() {
    for (const char* name : {GATEHOP_GUI_ERROR_BOX_SYMBOL, GATEHOP_GUI_ASK_CERTIFICATE_SYMBOL}) {
      if (!symbol(name)) return handle_ ? std::string("the module lacks ") + name : load_error_;
    }
    return {};
  }

  std::string ask_certificate() override {
    auto fn = reinterpret_cast<gatehop_gui_ask_certificate_fn>(
        symbol(GATEHOP_GUI_ASK_CERTIFICATE_SYMBOL));
    if (!fn) throw Failure("certificate window unavailable: " + load_error_);
    char answer = 'N';
    std::array<char, 256> error{};
    if (fn(&answer, error.data(), error.size(), termination_fd()) != 0) {
      throw Failure(error.data());
    }
    return std::string(1, answer);
  }

 private:
  void* symbol(const char* name) {
    if (!tried_) {
      tried_ = true;
      open_module();
    }
    return handle_ ? dlsym(handle_, name) : nullptr;
  }

  void open_module() { handle_ = open_launcher_module(GATEHOP_GUI_MODULE_NAME, load_error_); }

  bool tried_ = false;
  void* handle_ = nullptr;
  std::string load_error_;
};

Dialogs* g_replacement = nullptr;

GtkModuleDialogs& real_dialogs() {
  static GtkModuleDialogs real;
  return real;
}

}  // namespace

Dialogs& dialogs() { return g_replacement ? *g_replacement : real_dialogs(); }

std::string dialog_module_problem() { return real_dialogs().load_problem(); }

void set_dialogs(Dialogs* replacement) { g_replacement = replacement; }

}  // namespace gatehop
