#ifndef LOGGER_H
#define LOGGER_H

// The named logger of the server's managers, endpoint records and start-up code. Every call
// prints one line on standard output:
//
//   info: <message> {"context":{"logType":..,"locationType":"..",["locationId":"..",]
//                    "locationLabel":"..","deviceLabel":"..","severity":..,"transition":..
//                    [,"parameter":<json value>]}}
//
// Alarms (and events) are also published as LogProto::LogEvent records on
// "QorServerLogStream", through the status queue of RedisAccess: the call never waits for Redis.
//
// The texts placed inside JSON strings (location type and id, labels) are escaped as JSON
// requires, so that a label can neither end the line nor add members of its own. The parameter
// is the caller's JSON value and goes in as it is. Control characters of the message (and the
// parameter) are written escaped, so that every call prints exactly one line.

#include <string>

class RedisAccess;

class Logger
{
public:
    enum LogType
    {
        LOG_TYPE_ALARM = 1,
        LOG_TYPE_DEBUG = 2,
        LOG_TYPE_EVENT = 3,
    };

    // The numbers of LogProto::Log_Severity.
    enum Severity
    {
        SEVERITY_CRITICAL = 1,
        SEVERITY_ERROR = 2,
        SEVERITY_WARN = 3,
        SEVERITY_INFO = 4,
        SEVERITY_DEBUG = 5,
    };

    // The numbers of LogProto::Log_Transition.
    enum Transition
    {
        TRANSITION_WENT_GOOD = 1,
        TRANSITION_WENT_BAD = 2,
        TRANSITION_MOMENTARY = 3,
    };

    // The JSON context is cut to this many characters (it still ends its line).
    static constexpr size_t MAX_CONTEXT_LENGTH = 255;

    Logger(const std::string& name, RedisAccess& redis);
    ~Logger();

    int Debug(const std::string& message, const std::string& locationType, const std::string& locationId,
              Severity severity, const std::string& locationLabel);
    int Debug(const char* message, const std::string& locationType, const std::string& locationId, Severity severity,
              const std::string& locationLabel);
    int Debug(const std::string& message, const std::string& locationType, int locationId, Severity severity,
              const std::string& locationLabel);

    int Alarm(const std::string& message, Transition transition, const std::string& locationType,
              const std::string& locationId, const std::string& locationLabel, const std::string& deviceLabel,
              const std::string& parameter);

    int Event(const std::string& message, const std::string& locationType, const std::string& locationId,
              const std::string& locationLabel, const std::string& deviceLabel, Severity severity,
              const std::string& parameter);

    // A new random version-4 UUID in its 36-character lower-case text form.
    static std::string GenerateUUID();

    int WriteLog(LogType logType, const std::string& locationType, const std::string& locationId, Severity severity,
                 Transition transition, const std::string& message, const std::string& locationLabel,
                 const std::string& deviceLabel, const std::string& parameter);

    // The context part of a line (from the blank before the object to the newline).
    std::string FormatContext(LogType logType, const std::string& locationType, const std::string& locationId,
                              Severity severity, Transition transition, const std::string& locationLabel,
                              const std::string& deviceLabel, const std::string& parameter) const;

    // Text as the inside of a JSON string.
    static std::string EscapeJson(const std::string& text);

private:
    void Publish(int type, Severity severity, Transition transition, const std::string& message,
                 const std::string& locationType, const std::string& locationId, const std::string& locationLabel,
                 const std::string& deviceLabel, const std::string& parameter);

    std::string m_Name;
    RedisAccess* m_pRedis;
};

#endif
