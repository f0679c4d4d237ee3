#ifndef IPMX_RECORD_BASE_H
#define IPMX_RECORD_BASE_H

// What the IPMX source and destination records share over the endpoint record: reading a leg's
// address and port fields. A value that cannot be used leaves the leg without it (0.0.0.0 or
// port 0, so the leg carries nothing) and says so once in the record's log, naming the leg.

#include "EndpointRecord.h"

#include "ZuIpAddress.h"

#include <cstdint>
#include <string>
#include <vector>

template<class Record, class Base>
class IpmxRecordBase : public EndpointRecord<Record, Base>
{
protected:
    // IPMX records raise no alarms of their own.
    IpmxRecordBase(const std::string& kind, const std::string& loggerName, const std::string& id,
                   ServerContext& context, const std::string& locationLabel)
        : EndpointRecord<Record, Base>(kind, loggerName, id, context, locationLabel, std::vector<std::string>())
    {
    }

    static const char* LegName(bool video)
    {
        return video ? "video" : "audio";
    }

    // `what` names the field in the message ("address"), `idle` what the leg then does
    // ("sends nothing"). An empty text is no address and no fault.
    Zu::CIpAddress LegAddress(const std::string& text, bool video, const char* what, const char* idle)
    {
        Zu::CIpAddress address;
        if (!text.empty() && !this->ParseAddress(text, address))
        {
            this->Log(std::string("The ") + LegName(video) + " " + what + " (" + text + ") is not an IPv4 address; the " +
                          LegName(video) + " leg " + idle + ".",
                      Logger::SEVERITY_ERROR);
        }
        return address;
    }

    uint16_t LegPort(uint32_t port, bool video, const char* idle)
    {
        if (port > 0xFFFF)
        {
            this->Log(std::string("The ") + LegName(video) + " port " + std::to_string(port) + " is not a UDP port; the " +
                          LegName(video) + " leg " + idle + ".",
                      Logger::SEVERITY_ERROR);
            return 0;
        }
        return static_cast<uint16_t>(port);
    }
};

#endif
