// A mode a record leaves unset reads the same in the record's first version as in a later one
// that changes the field back to unset: the schema reads an unset mode one way (automatic, UDP,
// multicast, exclude, caller, no encryption, TCP, ...), and a worker whose own start value was
// neither that nor anything else (a destination that sent from 0.0.0.0 with a zero MAC) is the
// fault this guards against. One row per mode field of every kind: the worker's setting after a
// first record without the field, after a record with another value, and after that record
// with the field unset again.

#include "EndpointTestSupport.h"

#include "HlsReceiveDb.h"
#include "IpmxReceiveDb.h"
#include "MpegIpReceiveDb.h"
#include "MpegIpTransmitDb.h"
#include "RistReceiveDb.h"
#include "RistTransmitDb.h"
#include "RtspReceiveDb.h"
#include "SeamlessRtpReceiveDb.h"
#include "SrtIpmxReceiveDb.h"
#include "SrtIpmxTransmitDb.h"
#include "SrtReceiveDb.h"
#include "SrtTransmitDb.h"
#include "ZixiReceiveDb.h"
#include "ZixiTransmitDb.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
using EndpointTest::ServerParts;

// The worker's setting after each record of the list, applied to a new record object in turn.
struct Readings
{
    // Read from a new worker that was given a record without the field as its very first record;
    // that worker is destroyed before the other two readings are taken.
    std::string first;   // a first record without the field
    // Read from a second, separate worker whose first record is the unset record with only the
    // tested field changed by the row's setter.
    std::string other;   // a first record with another value
    // Read from that same second worker after it is given the unset record again, so the
    // change-back path is taken rather than a first record.
    std::string unsetAgain; // then the field unset again
};

// Reads one field three times through two endpoint records, in a fixed order. Each record is built
// from an id, the shared context and an empty string, and is told with Set. The caller's `read`
// turns the worker's setting into text, so the readings can be compared as strings.
template<class Db, class Record>
Readings Read(ServerParts& parts, const Record& unset, const std::function<void(Record&)>& setOther,
              const std::function<std::string(Db&)>& read)
{
    // The counter is separate for each instantiation of this template, so ids are unique only
    // within one kind. Within a kind, successive calls give first-1, changed-2, then first-3,
    // changed-4.
    static int serial = 0;
    Readings readings;
    {
        // The block makes sure this record is destroyed before the second one is created.
        Db db("first-" + std::to_string(++serial), parts.m_Context, "");
        db.Set(unset);
        readings.first = read(db);
    }
    Db db("changed-" + std::to_string(++serial), parts.m_Context, "");
    // The record is copied from `unset`, so the other record differs from the unset one only in
    // what the setter changes. The label set by Base stays the same in both.
    Record other = unset;
    setOther(other);
    db.Set(other);
    readings.other = read(db);
    // The same record object gets the unset record back, so any state left by `other` has to be
    // undone by Set itself.
    db.Set(unset);
    readings.unsetAgain = read(db);
    return readings;
}

// The value is cast to long long, so enums, bools and integers all compare as decimal text, for
// example true gives "1" and false gives "0". Any type used here has to be castable to long long.
template<class Value>
std::string Text(Value value)
{
    return std::to_string(static_cast<long long>(value));
}

// One row per mode field. `field` names the row in failure traces, and `run` builds the records
// only when the loop calls it.
struct Row
{
    const char* field;
    std::function<Readings(ServerParts&)> run;
};

// The lambda captures unset, setOther and read by copy. Each row therefore keeps its own record
// and functions, independent of the local records in the test body.
template<class Db, class Record>
Row MakeRow(const char* field, const Record& unset, std::function<void(Record&)> setOther,
            std::function<std::string(Db&)> read)
{
    return Row{field, [=](ServerParts& parts) { return Read<Db, Record>(parts, unset, setOther, read); }};
}

// Only the label is set, so every mode field of the returned record is left unset, which is the
// state the first reading tests.
template<class Record>
Record Base()
{
    Record record;
    record.set_label("modes");
    return record;
}
} // namespace

// Every row is built first and run afterwards. All rows share one set of server parts.
TEST(FirstRecord, AnUnsetModeReadsAlikeInTheFirstRecordAndLater)
{
    ServerParts parts;
    std::vector<Row> rows;

    // MPEG/IP destination.
    typedef QorProto::MpegIpDestination MpegIpDst;
    // Four destination rows share this unset record, and each row changes one mode field in its
    // own copy.
    const MpegIpDst mpegIpDst = Base<MpegIpDst>();
    rows.push_back(MakeRow<MpegIpTransmitDb, MpegIpDst>(
        "MpegIpDestination.sourceIpAddressMode", mpegIpDst,
        [](MpegIpDst& r) { r.set_sourceipaddressmode(QorProto::MODE_AUTO_MANUAL_MANUAL); },
        [](MpegIpTransmitDb& db) { return Text(db.GetWorker().GetSourceIpMode()); }));
    rows.push_back(MakeRow<MpegIpTransmitDb, MpegIpDst>(
        "MpegIpDestination.sourceMacAddressMode", mpegIpDst,
        [](MpegIpDst& r) { r.set_sourcemacaddressmode(QorProto::MODE_AUTO_MANUAL_MANUAL); },
        [](MpegIpTransmitDb& db) { return Text(db.GetWorker().GetSourceMacMode()); }));
    rows.push_back(MakeRow<MpegIpTransmitDb, MpegIpDst>(
        "MpegIpDestination.tsPacketsMode", mpegIpDst,
        [](MpegIpDst& r) { r.set_tspacketsmode(QorProto::MODE_AUTO_MANUAL_MANUAL); },
        [](MpegIpTransmitDb& db) { return Text(db.GetWorker().IsTsPacketsAuto()); }));
    rows.push_back(MakeRow<MpegIpTransmitDb, MpegIpDst>(
        "MpegIpDestination.encapsulation", mpegIpDst,
        [](MpegIpDst& r) { r.set_encapsulation(QorProto::IP_ENCAPSULATION_RTP); },
        [](MpegIpTransmitDb& db) { return Text(db.GetWorker().GetEncapConfig().m_Encapsulation); }));

    // MPEG/IP and seamless RTP sources.
    typedef QorProto::MpegIpSource MpegIpSrc;
    const MpegIpSrc mpegIpSrc = Base<MpegIpSrc>();
    rows.push_back(MakeRow<MpegIpReceiveDb, MpegIpSrc>(
        "MpegIpSource.ipStreamMode", mpegIpSrc,
        [](MpegIpSrc& r) { r.set_ipstreammode(QorProto::IP_STREAM_MODE_UNICAST); },
        [](MpegIpReceiveDb& db) { return Text(db.GetWorker().GetStreamMode()); }));
    rows.push_back(MakeRow<MpegIpReceiveDb, MpegIpSrc>(
        "MpegIpSource.fecState", mpegIpSrc, [](MpegIpSrc& r) { r.set_fecstate(QorProto::STATE_ENABLED); },
        [](MpegIpReceiveDb& db) { return Text(db.GetWorker().IsFecWanted()); }));
    rows.push_back(MakeRow<MpegIpReceiveDb, MpegIpSrc>(
        "MpegIpSource.igmp.mode", mpegIpSrc,
        [](MpegIpSrc& r) { r.mutable_igmp()->set_mode(QorProto::Igmp_IgmpFilterMode_IGMP_FILTER_MODE_INCLUDE); },
        [](MpegIpReceiveDb& db) { return Text(db.GetWorker().GetConfig().m_IgmpFilterMode); }));
    typedef QorProto::SeamlessRtpSource SeamlessSrc;
    // Only the first path's IGMP mode is changed and read. The second path is not part of this
    // row.
    rows.push_back(MakeRow<SeamlessRtpReceiveDb, SeamlessSrc>(
        "SeamlessRtpSource.firstPath.igmp.mode", Base<SeamlessSrc>(),
        [](SeamlessSrc& r) {
            r.mutable_firstpath()->mutable_igmp()->set_mode(QorProto::Igmp_IgmpFilterMode_IGMP_FILTER_MODE_INCLUDE);
        },
        [](SeamlessRtpReceiveDb& db) { return Text(db.GetWorker().GetConfig().m_Path1.m_IgmpFilterMode); }));

    // SRT and SRT-IPMX.
    typedef QorProto::SrtSource SrtSrc;
    const SrtSrc srtSrc = Base<SrtSrc>();
    rows.push_back(MakeRow<SrtReceiveDb, SrtSrc>(
        "SrtSource.callMode", srtSrc, [](SrtSrc& r) { r.set_callmode(QorProto::SRT_CALL_MODE_LISTENER); },
        [](SrtReceiveDb& db) { return Text(db.GetWorker().GetConfig().callMode); }));
    rows.push_back(MakeRow<SrtReceiveDb, SrtSrc>(
        "SrtSource.bondingMode", srtSrc, [](SrtSrc& r) { r.set_bondingmode(QorProto::SRT_BONDING_MODE_BROADCAST); },
        [](SrtReceiveDb& db) { return Text(db.GetWorker().GetConfig().bondingMode); }));
    rows.push_back(MakeRow<SrtReceiveDb, SrtSrc>(
        "SrtSource.rtpTunnelMode", srtSrc,
        [](SrtSrc& r) { r.set_rtptunnelmode(QorProto::SRT_RTP_TUNNEL_MODE_ENABLED); },
        [](SrtReceiveDb& db) { return Text(db.GetWorker().GetConfig().rtpPassthrough); }));
    typedef QorProto::SrtDestination SrtDst;
    // This record is not const because the passphrase is added after Base.
    SrtDst srtDst = Base<SrtDst>();
    // The passphrase is in the shared base, so every SRT destination row's records carry it, in
    // the unset version and in the other version alike.
    srtDst.set_passphrase("0123456789abcdef");
    rows.push_back(MakeRow<SrtTransmitDb, SrtDst>(
        "SrtDestination.callMode", srtDst, [](SrtDst& r) { r.set_callmode(QorProto::SRT_CALL_MODE_LISTENER); },
        [](SrtTransmitDb& db) { return Text(db.GetWorker().GetConfig().callMode); }));
    rows.push_back(MakeRow<SrtTransmitDb, SrtDst>(
        "SrtDestination.encryptionMode", srtDst,
        [](SrtDst& r) { r.set_encryptionmode(QorProto::SRT_ENCRYPTION_MODE_AES256); },
        [](SrtTransmitDb& db) { return Text(db.GetWorker().GetConfig().encryptionMode); }));
    rows.push_back(MakeRow<SrtTransmitDb, SrtDst>(
        "SrtDestination.fecMode", srtDst, [](SrtDst& r) { r.set_fecmode(QorProto::SRT_FEC_MODE_ENABLED); },
        [](SrtTransmitDb& db) { return Text(db.GetWorker().GetConfig().fecMode); }));
    rows.push_back(MakeRow<SrtTransmitDb, SrtDst>(
        "SrtDestination.bondingMode", srtDst, [](SrtDst& r) { r.set_bondingmode(QorProto::SRT_BONDING_MODE_BACKUP); },
        [](SrtTransmitDb& db) { return Text(db.GetWorker().GetConfig().bondingMode); }));
    // A manual packet count of 3 is carried in both the unset and the other record of this row.
    // The read sets 5 packets per frame before it reads the count in force, so the two modes have
    // distinct inputs to choose from.
    SrtDst srtCount = srtDst;
    srtCount.set_tspackets(3);
    rows.push_back(MakeRow<SrtTransmitDb, SrtDst>(
        "SrtDestination.tsPacketsMode", srtCount,
        [](SrtDst& r) { r.set_tspacketsmode(QorProto::MODE_AUTO_MANUAL_MANUAL); },
        [](SrtTransmitDb& db) {
            // This runs on every reading, including the first worker's, so all three readings see
            // the same packets-per-frame value.
            db.SetPacketsPerFrame(5);
            return Text(db.GetWorker().GetTsPacketsInForce());
        }));
    typedef QorProto::SrtIpmxSource SrtIpmxSrc;
    rows.push_back(MakeRow<SrtIpmxReceiveDb, SrtIpmxSrc>(
        "SrtIpmxSource.callMode", Base<SrtIpmxSrc>(),
        [](SrtIpmxSrc& r) { r.set_callmode(QorProto::SRT_CALL_MODE_RENDEZVOUS); },
        [](SrtIpmxReceiveDb& db) { return Text(db.GetWorker().GetConfig().callMode); }));
    typedef QorProto::SrtIpmxDestination SrtIpmxDst;
    SrtIpmxDst srtIpmxDst = Base<SrtIpmxDst>();
    srtIpmxDst.set_passphrase("0123456789abcdef");
    rows.push_back(MakeRow<SrtIpmxTransmitDb, SrtIpmxDst>(
        "SrtIpmxDestination.encryptionMode", srtIpmxDst,
        [](SrtIpmxDst& r) { r.set_encryptionmode(QorProto::SRT_ENCRYPTION_MODE_AES256); },
        [](SrtIpmxTransmitDb& db) { return Text(db.GetWorker().GetConfig().encryptionMode); }));

    // RIST.
    typedef QorProto::RistSource RistSrc;
    // A main profile is set for the crypto, seamless and bonding rows below.
    RistSrc ristSrc = Base<RistSrc>();
    ristSrc.set_profilemode(QorProto::RIST_PROFILE_MODE_MAIN);
    // The profile row itself starts from Base, so its profile really is unset in the first and the
    // unset-again records.
    rows.push_back(MakeRow<RistReceiveDb, RistSrc>(
        "RistSource.profileMode", Base<RistSrc>(),
        [](RistSrc& r) { r.set_profilemode(QorProto::RIST_PROFILE_MODE_MAIN); },
        [](RistReceiveDb& db) { return Text(db.GetWorker().GetConfig().profileMode); }));
    rows.push_back(MakeRow<RistReceiveDb, RistSrc>(
        "RistSource.cryptoMode", ristSrc, [](RistSrc& r) { r.set_cryptomode(QorProto::RIST_CRYPTO_MODE_PSK); },
        [](RistReceiveDb& db) { return Text(db.GetWorker().GetConfig().cryptoMode); }));
    rows.push_back(MakeRow<RistReceiveDb, RistSrc>(
        "RistSource.seamlessMode", ristSrc, [](RistSrc& r) { r.set_seamlessmode(QorProto::STATE_ENABLED); },
        [](RistReceiveDb& db) { return Text(db.GetWorker().GetConfig().seamlessMode); }));
    rows.push_back(MakeRow<RistReceiveDb, RistSrc>(
        "RistSource.bondingMode", ristSrc, [](RistSrc& r) { r.set_bondingmode(QorProto::STATE_ENABLED); },
        [](RistReceiveDb& db) { return Text(db.GetWorker().GetConfig().bondingMode); }));
    typedef QorProto::RistDestination RistDst;
    RistDst ristDst = Base<RistDst>();
    // All three RIST destination rows carry the main profile in both their unset and their other
    // records.
    ristDst.set_profilemode(QorProto::RIST_PROFILE_MODE_MAIN);
    rows.push_back(MakeRow<RistTransmitDb, RistDst>(
        "RistDestination.cryptoMode", ristDst, [](RistDst& r) { r.set_cryptomode(QorProto::RIST_CRYPTO_MODE_PSK); },
        [](RistTransmitDb& db) { return Text(db.GetWorker().GetConfig().cryptoMode); }));
    rows.push_back(MakeRow<RistTransmitDb, RistDst>(
        "RistDestination.tunnelingMode", ristDst,
        [](RistDst& r) {
            r.set_tunnelingmode(QorProto::RistDestination_RistTunnelingMode_RIST_TUNNELING_MODE_REDUCED_OVERHEAD);
        },
        [](RistTransmitDb& db) { return Text(db.GetWorker().GetConfig().tunnelingMode); }));
    rows.push_back(MakeRow<RistTransmitDb, RistDst>(
        "RistDestination.bondingMode", ristDst, [](RistDst& r) { r.set_bondingmode(QorProto::STATE_ENABLED); },
        [](RistTransmitDb& db) { return Text(db.GetWorker().GetConfig().bondingMode); }));

    // Zixi.
    typedef QorProto::ZixiSource ZixiSrc;
    rows.push_back(MakeRow<ZixiReceiveDb, ZixiSrc>(
        "ZixiSource.cryptoMode", Base<ZixiSrc>(), [](ZixiSrc& r) { r.set_cryptomode(QorProto::ZIXI_CRYPTO_MODE_AES_256); },
        [](ZixiReceiveDb& db) { return Text(db.GetWorker().GetConfig().m_DecryptionMode); }));
    typedef QorProto::ZixiDestination ZixiDst;
    const ZixiDst zixiDst = Base<ZixiDst>();
    rows.push_back(MakeRow<ZixiTransmitDb, ZixiDst>(
        "ZixiDestination.cryptoMode", zixiDst, [](ZixiDst& r) { r.set_cryptomode(QorProto::ZIXI_CRYPTO_MODE_AES_128); },
        [](ZixiTransmitDb& db) { return Text(db.GetWorker().GetConfig().m_EncryptionMode); }));
    rows.push_back(MakeRow<ZixiTransmitDb, ZixiDst>(
        "ZixiDestination.bondingMode", zixiDst,
        [](ZixiDst& r) { r.set_bondingmode(QorProto::ZIXI_BONDING_MODE_ALL_INTERFACES); },
        [](ZixiTransmitDb& db) { return Text(db.GetWorker().GetConfig().m_BondingMode); }));
    // This mirrors the SRT count row: a manual count of 3 in the records and 5 packets per frame
    // set on each read.
    ZixiDst zixiCount = zixiDst;
    zixiCount.set_tspackets(3);
    rows.push_back(MakeRow<ZixiTransmitDb, ZixiDst>(
        "ZixiDestination.tsPacketsMode", zixiCount,
        [](ZixiDst& r) { r.set_tspacketsmode(QorProto::MODE_AUTO_MANUAL_MANUAL); },
        [](ZixiTransmitDb& db) {
            db.SetPacketsPerFrame(5);
            return Text(db.GetWorker().GetFramePackets());
        }));

    // IPMX, HLS and RTSP sources.
    typedef QorProto::IpmxSource IpmxSrc;
    // Only the video leg's stream mode is set and read.
    rows.push_back(MakeRow<IpmxReceiveDb, IpmxSrc>(
        "IpmxSource.videoIpStreamMode", Base<IpmxSrc>(),
        [](IpmxSrc& r) { r.set_videoipstreammode(QorProto::IP_STREAM_MODE_UNICAST); },
        [](IpmxReceiveDb& db) { return Text(db.GetWorker().GetStreamMode(IpmxReceive::LEG_VIDEO)); }));
    typedef QorProto::HlsSource HlsSrc;
    rows.push_back(MakeRow<HlsReceiveDb, HlsSrc>(
        "HlsSource.mode", Base<HlsSrc>(), [](HlsSrc& r) { r.set_mode(QorProto::HlsSource_HlsMode_HLS_MODE_PUSH); },
        [](HlsReceiveDb& db) { return Text(db.GetWorker().GetMode()); }));
    rows.push_back(MakeRow<HlsReceiveDb, HlsSrc>(
        "HlsSource.cryptoMode", Base<HlsSrc>(),
        [](HlsSrc& r) { r.set_cryptomode(QorProto::HlsSource_HlsCryptoMode_HLS_CRYPTO_MODE_AES_128); },
        [](HlsReceiveDb& db) { return Text(db.GetWorker().GetConfig().cryptoMode); }));
    typedef QorProto::RtspSource RtspSrc;
    rows.push_back(MakeRow<RtspReceiveDb, RtspSrc>(
        "RtspSource.transportMode", Base<RtspSrc>(),
        [](RtspSrc& r) { r.set_transportmode(QorProto::RtspSource_TransportMode_RTSP_UDP_MODE); },
        [](RtspReceiveDb& db) { return Text(db.GetWorker().GetTransportMode()); }));

    // A failing row does not stop the loop, because EXPECT is used rather than ASSERT, so every
    // row is reported.
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.field);
        // The row's records are created and told here, in the order Read fixes.
        const Readings readings = row.run(parts);
        // The other value reaches the worker (the row reads the right setting) ...
        EXPECT_NE(readings.first, readings.other);
        // ... and unset is one setting, whether never set or set back.
        EXPECT_EQ(readings.first, readings.unsetAgain);
    }
}
