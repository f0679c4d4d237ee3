#include "logger.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <syslog.h>

namespace marlune
{
namespace logger
{
namespace
{
const char* const LEVEL_NAMES[] = {"DEBUG", "INFO", "WARNING", "ERROR", "NONE"};
const int SYSLOG_PRIORITIES[] = {LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR, LOG_DEBUG};
const int LEVEL_COUNT = 5;

// The tables cover the five levels only; any other value prints as "NONE".
int TableIndex(LogLevel level)
{
    const int index = static_cast<int>(level);
    return (index >= 0 && index < LEVEL_COUNT) ? index : static_cast<int>(LogLevel::None);
}

void ConsolePrint(LogLevel level, const char* format, ...)
{
    const int index = TableIndex(level);
    char timeText[64] = "";
    const time_t now = time(nullptr);
    struct tm local;
    // localtime_r: concurrent printers must not share the C library's conversion buffer.
    if (localtime_r(&now, &local) != nullptr)
    {
        strftime(timeText, sizeof(timeText), "%Y-%m-%d %H:%M:%S", &local);
    }
    FILE* stream = index <= static_cast<int>(LogLevel::Info) ? stdout : stderr;
    // The message is formatted first and written with its prefix in one call, then flushed:
    // standard output to a file or a pipe is block-buffered, and a line must neither wait there
    // nor be split by another thread's line.
    char small[512];
    char* message = small;
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(small, sizeof(small), format, measure);
    va_end(measure);
    if (length >= static_cast<int>(sizeof(small)))
    {
        char* large = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
        if (large != nullptr)
        {
            vsnprintf(large, static_cast<size_t>(length) + 1, format, args);
            message = large;
        }
    }
    va_end(args);
    fprintf(stream, "%s %s %s", LEVEL_NAMES[index], timeText, length < 0 ? "" : message);
    fflush(stream);
    if (message != small)
    {
        free(message);
    }
}

// The program's openlog() settings apply; without them the C library's defaults do.
void SyslogPrint(LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsyslog(SYSLOG_PRIORITIES[TableIndex(level)], format, args);
    va_end(args);
}

// Plain values, set up before any code of a loading program runs; the library takes no lock.
LogLevel g_LogLevel = LogLevel::Info;
PrintFunction g_PrintFunction = &ConsolePrint;
} // namespace

void set_log_level(LogLevel level)
{
    g_LogLevel = level;
}

LogLevel get_log_level()
{
    return g_LogLevel;
}

// A printer is always installed, so callers may call it unchecked, also in builds with NDEBUG.
#ifdef NDEBUG
#undef assert
#define assert(expression) \
    (static_cast<bool>(expression) ? void(0) : __assert_fail(#expression, __FILE__, __LINE__, __func__))
#endif
void set_print_function(PrintFunction printFunc)
{
    assert(printFunc);
    g_PrintFunction = printFunc;
}

PrintFunction get_print_function()
{
    return g_PrintFunction;
}

void set_print_function_type(PrintFunctionType type)
{
    switch (type)
    {
    case PrintFunctionType::Console:
        set_print_function(&ConsolePrint);
        break;
    case PrintFunctionType::Syslog:
        set_print_function(&SyslogPrint);
        break;
    default:
        break;
    }
}
} // namespace logger
} // namespace marlune
