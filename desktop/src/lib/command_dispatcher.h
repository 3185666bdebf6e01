#pragma once
// The page command dispatcher: the shell's six commands by name, three answered
// in place and three as tasks on the blocking pool, and `app_info`.
#include <string>

#include <nlohmann/json.hpp>

#include "lib/app_handle.h"
#include "lib/command_bodies.h"
#include "platform/blocking_pool.h"
#include "platform/web_app.h"

namespace tw::shell {

struct AppInfo {
    std::string version;
    std::string platform;
};

// {"version":"...","platform":"..."} with the keys in this order.
nlohmann::ordered_json to_json(const AppInfo& info);

AppInfo app_info(const AppHandle& app);

// True when `call` names one of the shell's commands; it is then answered now or
// when its task ends. False for any other name, unanswered.
bool command_dispatcher(Invoke& call, const CommandBodies& bodies, AppHandle& app, BlockingPool& pool);

// "invalid args `{key}` for command `{command}`: {text}"
std::string argument_error_text(const std::string& command, const ArgumentError& error);

}  // namespace tw::shell
