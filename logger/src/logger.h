#ifndef MARLUNE_LOGGER_H
#define MARLUNE_LOGGER_H

// Process-wide log level and replaceable print function for programs that load this library.
// Nothing here filters: callers compare a message's level with get_log_level() themselves.

#include <cstdint>

#define MARLUNE_LOGGER_EXPORT __attribute__((visibility("default")))

namespace marlune
{
namespace logger
{
enum class LogLevel : std::int32_t
{
    Debug = 0,   // printed as "DEBUG"
    Info = 1,    // "INFO"
    Warning = 2, // "WARNING"
    Error = 3,   // "ERROR"
    None = 4,    // "NONE"
};

enum class PrintFunctionType : std::int32_t
{
    Console = 0,
    Syslog = 1,
};

// A printer gets the message's level, a printf-style format and the format's arguments.
typedef void (*PrintFunction)(LogLevel level, const char* format, ...);

// Stores any value, also one outside the enumeration.
MARLUNE_LOGGER_EXPORT void set_log_level(LogLevel level);
MARLUNE_LOGGER_EXPORT LogLevel get_log_level();

// A null printer is a programming error and stops the process with an assertion failure.
MARLUNE_LOGGER_EXPORT void set_print_function(PrintFunction printFunc);
MARLUNE_LOGGER_EXPORT PrintFunction get_print_function();

// Selects one of the built-in printers; any other value changes nothing.
MARLUNE_LOGGER_EXPORT void set_print_function_type(PrintFunctionType type);
} // namespace logger
} // namespace marlune

#endif
