/*
 * Formats and writes the server's one-line log records and publishes alarms and events to Redis.
 * Debug, Alarm and Event all end in WriteLog. WriteLog asks FormatContext for the JSON tail,
 * escapes control characters and writes the line to stdout. Alarm and Event first call Publish,
 * which builds a LogProto::LogEvent with a fresh UUID and a wall-clock timestamp and queues it
 * through RedisAccess. Debug never publishes.
 */
#include "Logger.h"

#include "RedisAccess.h"

#include "ZuPrintf.h"

#include "QorStreams.h"
#include "log-event.pb.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>

// Only a pointer to the RedisAccess is kept, so it must outlive the logger.
Logger::Logger(const std::string& name, RedisAccess& redis)
    : m_Name(name)
    , m_pRedis(&redis)
{
}

Logger::~Logger() = default;

int Logger::Debug(const std::string& message, const std::string& locationType, const std::string& locationId,
                  Severity severity, const std::string& locationLabel)
{
    return WriteLog(LOG_TYPE_DEBUG, locationType, locationId, severity, TRANSITION_MOMENTARY, message, locationLabel,
                    std::string(), std::string());
}

int Logger::Debug(const char* message, const std::string& locationType, const std::string& locationId,
                  Severity severity, const std::string& locationLabel)
{
    // A null message is logged as an empty one instead of building a string from null.
    return Debug(std::string(message != nullptr ? message : ""), locationType, locationId, severity, locationLabel);
}

int Logger::Debug(const std::string& message, const std::string& locationType, int locationId, Severity severity,
                  const std::string& locationLabel)
{
    // The numeric id is written in decimal, for example 7 becomes "7".
    return Debug(message, locationType, std::to_string(locationId), severity, locationLabel);
}

int Logger::Alarm(const std::string& message, Transition transition, const std::string& locationType,
                  const std::string& locationId, const std::string& locationLabel, const std::string& deviceLabel,
                  const std::string& parameter)
{
    // The severity is always critical for an alarm; the caller only picks the transition.
    Publish(LogProto::Log_Type_TYPE_ALARM, SEVERITY_CRITICAL, transition, message, locationType, locationId,
            locationLabel, deviceLabel, parameter);
    return WriteLog(LOG_TYPE_ALARM, locationType, locationId, SEVERITY_CRITICAL, transition, message, locationLabel,
                    deviceLabel, parameter);
}

int Logger::Event(const std::string& message, const std::string& locationType, const std::string& locationId,
                  const std::string& locationLabel, const std::string& deviceLabel, Severity severity,
                  const std::string& parameter)
{
    Publish(LogProto::Log_Type_TYPE_EVENT, severity, TRANSITION_MOMENTARY, message, locationType, locationId,
            locationLabel, deviceLabel, parameter);
    return WriteLog(LOG_TYPE_EVENT, locationType, locationId, severity, TRANSITION_MOMENTARY, message, locationLabel,
                    deviceLabel, parameter);
}

void Logger::Publish(int type, Severity severity, Transition transition, const std::string& message,
                     const std::string& locationType, const std::string& locationId, const std::string& locationLabel,
                     const std::string& deviceLabel, const std::string& parameter)
{
    LogProto::LogEvent event;
    event.set_id(GenerateUUID());
    LogProto::Log* log = event.mutable_payload();
    // The int type is cast straight to LogProto's enum, so callers pass LogProto values here and
    // not LogType.
    log->set_type(static_cast<LogProto::Log_Type>(type));
    log->set_locationtype(locationType);
    log->set_severity(static_cast<LogProto::Log_Severity>(severity));
    log->set_transition(static_cast<LogProto::Log_Transition>(transition));
    log->set_message(message);
    log->set_locationid(locationId);
    log->set_locationlabel(locationLabel);
    log->set_devicelabel(deviceLabel);
    log->set_parameter(parameter);
    struct timespec now;
    // If the clock cannot be read, createdAt is left unset rather than filled with garbage.
    if (clock_gettime(CLOCK_REALTIME, &now) == 0)
    {
        log->mutable_createdat()->set_seconds(now.tv_sec);
        log->mutable_createdat()->set_nanos(static_cast<int32_t>(now.tv_nsec));
    }
    // Queued: the caller (often a timer or media thread) never waits for Redis.
    m_pRedis->AddAlarmEventToStream(QorWire::QOR_SERVER_LOG_STREAM, event.SerializeAsString());
}

std::string Logger::GenerateUUID()
{
    // A new device and generator are built on every call, so concurrent callers share no generator
    // state.
    std::random_device device("default");
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> distribution(0, 15);
    static const char HEX[] = "0123456789abcdef";
    // The '4' stays fixed as the version digit. Each 'x' becomes any hex digit and 'y' becomes 8,
    // 9, a or b.
    std::string uuid = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
    for (char& c : uuid)
    {
        if (c == 'x')
        {
            c = HEX[distribution(generator)];
        }
        else if (c == 'y')
        {
            // Masking to 0..3 and adding 8 picks HEX[8..11], that is "89ab".
            c = HEX[(distribution(generator) & 3) + 8];
        }
    }
    return uuid;
}

std::string Logger::EscapeJson(const std::string& text)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Bytes are read as unsigned so that UTF-8 bytes of 0x80 and above fail the < 0x20 test and
    // are copied unchanged.
    for (unsigned char c : text)
    {
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20)
            {
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xf];
            }
            else
            {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string Logger::FormatContext(LogType logType, const std::string& locationType, const std::string& locationId,
                                  Severity severity, Transition transition, const std::string& locationLabel,
                                  const std::string& deviceLabel, const std::string& parameter) const
{
    // An empty locationType falls back to the logger's name.
    const std::string type = EscapeJson(locationType.empty() ? m_Name : locationType);
    // The id is folded into the locationType argument. It closes that string and opens locationId,
    // and the format's closing quote ends it. Type "port" with id "7" gives
    // "locationType":"port","locationId":"7", while an empty id leaves the member out.
    const std::string id = locationId.empty() ? std::string() : "\",\"locationId\":\"" + EscapeJson(locationId);
    const std::string label = EscapeJson(locationLabel);
    const std::string device = EscapeJson(deviceLabel);
    // One extra byte leaves room for snprintf's terminator after MAX_CONTEXT_LENGTH characters.
    char buffer[MAX_CONTEXT_LENGTH + 1];
    int length;
    if (parameter.empty())
    {
        length = snprintf(buffer, sizeof(buffer),
                          " {\"context\":{\"logType\":%d,\"locationType\":\"%s%s\",\"locationLabel\":\"%s\","
                          "\"deviceLabel\":\"%s\",\"severity\":%d,\"transition\":%d}}\n",
                          static_cast<int>(logType), type.c_str(), id.c_str(), label.c_str(), device.c_str(),
                          static_cast<int>(severity), static_cast<int>(transition));
    }
    else
    {
        length = snprintf(buffer, sizeof(buffer),
                          " {\"context\":{\"logType\":%d,\"locationType\":\"%s%s\",\"locationLabel\":\"%s\","
                          "\"deviceLabel\":\"%s\",\"severity\":%d,\"transition\":%d,\"parameter\":%s}}\n",
                          static_cast<int>(logType), type.c_str(), id.c_str(), label.c_str(), device.c_str(),
                          static_cast<int>(severity), static_cast<int>(transition), parameter.c_str());
    }
    // On a formatting error only the newline is returned, so the caller still ends its line.
    if (length < 0)
    {
        return "\n";
    }
    // snprintf reports the untruncated length, so a 300-character context is cut here to 255
    // characters.
    std::string context(buffer, std::min(static_cast<size_t>(length), MAX_CONTEXT_LENGTH));
    // When cut, the last kept character is replaced by the newline that the cut removed.
    if (static_cast<size_t>(length) > MAX_CONTEXT_LENGTH)
    {
        // Cut: the line still ends here, so the next line starts on a line of its own.
        context.back() = '\n';
    }
    return context;
}

// Returns the number of bytes written, or -1 when the write or the flush fails.
int Logger::WriteLog(LogType logType, const std::string& locationType, const std::string& locationId,
                     Severity severity, Transition transition, const std::string& message,
                     const std::string& locationLabel, const std::string& deviceLabel, const std::string& parameter)
{
    // Messages carry names and addresses from records: their control characters are escaped,
    // so that one call stays one line. The context's strings are JSON-escaped already; the
    // parameter is the caller's JSON value and is treated like the message.
    std::string context = FormatContext(logType, locationType, locationId, severity, transition, locationLabel,
                                         deviceLabel, parameter);
    // The newline is taken off before escaping, so that EscapeControl does not turn it into text,
    // and it is put back afterwards.
    const bool newline = !context.empty() && context.back() == '\n';
    if (newline)
    {
        context.pop_back();
    }
    const std::string line = "info: " + Zu::Str::EscapeControl(message) + Zu::Str::EscapeControl(context) +
                             (newline ? "\n" : "");
    const size_t written = fwrite(line.data(), 1, line.size(), stdout);
    // The flush runs on every call, so the line reaches stdout before the call returns.
    if (fflush(stdout) != 0 || written != line.size())
    {
        return -1;
    }
    return static_cast<int>(written);
}
