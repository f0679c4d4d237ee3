// The schema is the contract with the programs that manage the gateway. Records are built here as
// an independent client would build them, from field numbers and types alone (WireBytes), and must
// parse into the generated classes; what the generated classes write must be those same bytes.
// protoc, run on the .proto files as an operator would, must read and write every event too.

#include "QorEnvelope.h"
#include "QorStreams.h"
#include "WireBytes.h"

#include "certificate.pb.h"
#include "cpu-config-event.pb.h"
#include "device-status-event.pb.h"
#include "hls-source-status-event.pb.h"
#include "ipmx-source-event.pb.h"
#include "log-event.pb.h"
#include "mpegip-source-event.pb.h"
#include "ndi-source-event.pb.h"
#include "network-interface-event.pb.h"
#include "rist-destination-event.pb.h"
#include "route-event.pb.h"
#include "srt-destination-event.pb.h"
#include "srt-source-event.pb.h"
#include "srt-source-status-event.pb.h"
#include "ts-analyzer-event.pb.h"
#include "zixi-destination-event.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Passed to posix_spawn so that protoc runs with the test process's own environment.
extern char** environ;

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using WireBytes::Writer;

namespace {

// A private scratch folder for protoc's standard input and output.
class Scratch {
public:
    // Each instance makes its own folder from the mkdtemp pattern. That keeps test processes
    // running in parallel from sharing the in and out files. A failed mkdtemp is reported as a
    // test failure instead of stopping the constructor.
    Scratch()
    {
        char path[] = "/tmp/qorwire-contract-XXXXXX";
        const char* made = mkdtemp(path);
        EXPECT_NE(made, nullptr);
        m_Dir = made != nullptr ? made : "/tmp";
    }
    ~Scratch()
    {
        // Only the two files that Run creates are removed before the folder. rmdir does nothing if
        // anything else was left inside.
        unlink((m_Dir + "/in").c_str());
        unlink((m_Dir + "/out").c_str());
        rmdir(m_Dir.c_str());
    }
    // Runs args (no shell) with input on its standard input; returns the exit status and the
    // standard output.
    int Run(const std::vector<std::string>& args, const std::string& input, std::string* output)
    {
        // Input and output both go through files rather than pipes. protoc can therefore write
        // output of any size without the test reading while it waits for the child.
        const std::string in = m_Dir + "/in";
        const std::string out = m_Dir + "/out";
        // The temporary ofstream is flushed and closed at the end of this statement, before the
        // child opens the file.
        std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptors 0 and 1 are reopened in the child only. Standard error stays inherited, so
        // protoc's messages appear in the test log.
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        for (const std::string& a : args) {
            // The pointers come from args, which outlives the spawn. The const_cast only fits
            // posix_spawn's char* parameter type.
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn does not search PATH, so args[0] must name the program by its path.
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // A spawn failure returns -1, the same value as a child ended by a signal. Callers that
        // assert 0 treat both as failure.
        if (rc != 0) {
            return -1;
        }
        int status = 0;
        // waitpid is repeated until it reaps the child, so an interrupted wait never leaves the
        // status unread.
        while (waitpid(pid, &status, 0) < 0) {
        }
        // The output file is read only after the child has exited, so it is complete.
        std::ifstream result(out, std::ios::binary);
        std::stringstream text;
        text << result.rdbuf();
        *output = text.str();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string m_Dir;
};

std::vector<std::string> ProtocArgs(const char* mode, const Descriptor* type)
{
    // Builds the command line: the protoc path, the schema folder as the import root, the mode
    // joined to the message's full name with "=", and the .proto file name relative to that
    // folder.
    return {QORWIRE_PROTOC, std::string("--proto_path=") + QORWIRE_PROTO_DIR,
            std::string(mode) + "=" + type->full_name(), type->file()->name()};
}

// One hand-built case. It holds the bytes an independent client sends, a builder that sets the
// same values through generated setters, and a factory for an empty message of the matching type.
struct Record {
    const char* name;
    std::string clientBytes;                 // what an independent client writes
    std::function<void(Message&)> build;     // the same record through the generated classes
    // A plain function pointer is enough, because Make<T> needs no captured state.
    std::unique_ptr<Message> (*make)();
};

template <class T>
std::unique_ptr<Message> Make()
{
    // Returns the concrete generated type behind the Message interface. That lets one Record table
    // hold every event type.
    return std::unique_ptr<Message>(new T());
}

// Encodes a time sub-record with seconds at 1 and nanos at 2, leaving out zero fields as proto3
// serialization does. Stamp(0, 0) is an empty body, which still marks the enclosing field as
// present and matches a bare mutable_resetat() in a builder.
Writer Stamp(int64_t seconds, int32_t nanos)
{
    Writer w;
    if (seconds != 0) {
        w.I(1, seconds);
    }
    if (nanos != 0) {
        w.I(2, nanos);
    }
    return w;
}

std::vector<Record> Records()
{
    // In every record the client bytes list fields in ascending number order and repeat a tag once
    // per element. The first test compares them byte for byte with the generated serializer, which
    // writes in field-number order.
    std::vector<Record> records;

    // The client writes the first source id at 8 and again at 9, and the second at 8 and at 10.
    // The builder copies s1 and s2 into the primary and backup fields, so both sides carry equal
    // sub-records.
    records.push_back({"route", Writer()
        .S(1, "route-1")
        .M(2, Writer()
            .S(1, "News")
            .U(2, 1)
            .U(4, 2)
            .U(5, 3)
            .U(6, 500)
            .M(7, Stamp(1700000000, 5))
            .M(8, Writer().S(1, "SrtSource").S(2, "a"))
            .M(8, Writer().S(1, "MpegIpSource").S(2, "b-c"))
            .M(9, Writer().S(1, "SrtSource").S(2, "a"))
            .M(10, Writer().S(1, "MpegIpSource").S(2, "b-c"))
            .M(11, Writer().S(1, "RtmpDestination").S(2, "d"))
            .U(12, 20000000000ULL))
        .S(3, "ops").Bytes(),
        [](Message& m) {
            // A reference dynamic_cast throws std::bad_cast if this builder is paired with the
            // wrong make. The test then fails instead of writing into the wrong type.
            auto& e = dynamic_cast<QorProto::RouteEvent&>(m);
            e.set_id("route-1");
            e.set_user("ops");
            auto* r = e.mutable_payload();
            r->set_label("News");
            r->set_pinned(true);
            r->set_switchon(QorProto::Route_SwitchCondition_SWITCH_CONDITION_TS_SYNC_LOSS);
            r->set_restoreon(QorProto::Route_RestoreCondition_RESTORE_CONDITION_BACKUP_INPUT_TS_SYNC_LOSS);
            r->set_switchover(500);
            r->mutable_manualswitchat()->set_seconds(1700000000);
            r->mutable_manualswitchat()->set_nanos(5);
            auto* s1 = r->add_sourceids();
            s1->set_type("SrtSource");
            s1->set_id("a");
            auto* s2 = r->add_sourceids();
            s2->set_type("MpegIpSource");
            s2->set_id("b-c");
            *r->mutable_primarysourceid() = *s1;
            *r->mutable_backupsourceid() = *s2;
            auto* d = r->add_destinationids();
            d->set_type("RtmpDestination");
            d->set_id("d");
            r->set_tsoutputbitrate(20000000000ULL);
        },
        &Make<QorProto::RouteEvent>});

    // The second link has no host and a zero reset time. It exercises an empty string and an empty
    // but present sub-record inside a repeated element. The record-level field 13 is also an empty
    // stamp.
    records.push_back({"srt source", Writer()
        .S(1, "srt-1")
        .M(2, Writer()
            .S(1, "Cam")
            .U(2, 1)
            .U(3, 2)
            .U(4, 3000)
            .S(5, "secret phrase")
            .U(6, 120)
            .U(7, 1)
            .U(8, 1)
            .S(9, "cam-1")
            .U(10, 2)
            .U(11, 3)
            .M(12, Writer().S(1, "eth0").S(2, "srt.example").U(3, 9000).U(4, 10).U(5, 2).U(6, 5000)
                       .M(7, Stamp(1, 0)))
            .M(12, Writer().S(1, "eth1").U(3, 9001).M(7, Stamp(0, 0)))
            .M(13, Stamp(0, 0)))
        .Bytes(),
        [](Message& m) {
            auto& e = dynamic_cast<QorProto::SrtSourceEvent&>(m);
            e.set_id("srt-1");
            auto* s = e.mutable_payload();
            s->set_label("Cam");
            s->set_active(true);
            s->set_callmode(QorProto::SRT_CALL_MODE_LISTENER);
            s->set_discoverytimeout(3000);
            s->set_passphrase("secret phrase");
            s->set_latency(120);
            s->set_routeactive(true);
            s->set_groupactive(true);
            s->set_streamid("cam-1");
            s->set_rtptunnelmode(QorProto::SRT_RTP_TUNNEL_MODE_ENABLED);
            s->set_bondingmode(QorProto::SRT_BONDING_MODE_BACKUP);
            auto* l1 = s->add_links();
            l1->set_networkinterfaceid("eth0");
            l1->set_remotehost("srt.example");
            l1->set_remoteport(9000);
            l1->set_priority(10);
            l1->set_localportmode(QorProto::MODE_AUTO_MANUAL_MANUAL);
            l1->set_localport(5000);
            l1->mutable_resetat()->set_seconds(1);
            auto* l2 = s->add_links();
            l2->set_networkinterfaceid("eth1");
            l2->set_remoteport(9001);
            l2->mutable_resetat();
            s->mutable_resetat();
        },
        &Make<QorProto::SrtSourceEvent>});

    records.push_back({"srt destination", Writer()
        .S(1, "dst")
        .M(2, Writer()
            .U(10, 3)
            .U(11, 2)
            .U(12, 7)
            .U(15, 2)
            .U(16, 10)
            .I(17, -1)
            .S(18, "out")
            .U(19, 1)
            .U(20, 2)
            .M(21, Writer().S(2, "10.0.0.9").U(3, 7000))
            .M(22, Stamp(3, 4)))
        .Bytes(),
        [](Message& m) {
            auto& e = dynamic_cast<QorProto::SrtDestinationEvent&>(m);
            e.set_id("dst");
            auto* d = e.mutable_payload();
            d->set_encryptionmode(QorProto::SRT_ENCRYPTION_MODE_AES256);
            d->set_tspacketsmode(QorProto::MODE_AUTO_MANUAL_MANUAL);
            d->set_tspackets(7);
            d->set_fecmode(QorProto::SRT_FEC_MODE_ENABLED);
            d->set_feccols(10);
            d->set_fecrows(-1);
            d->set_streamid("out");
            d->set_rtptunnel(true);
            d->set_bondingmode(QorProto::SRT_BONDING_MODE_BROADCAST);
            auto* l = d->add_links();
            l->set_remotehost("10.0.0.9");
            l->set_remoteport(7000);
            d->mutable_resetat()->set_seconds(3);
            d->mutable_resetat()->set_nanos(4);
        },
        &Make<QorProto::SrtDestinationEvent>});

    // Fields 12 and 13 are written with I, and 13 carries -1. The uptime at 3 is wider than 32
    // bits, so a wrong field width on either side would change the bytes.
    records.push_back({"srt source status", Writer()
        .S(1, "srt-1")
        .M(2, Writer()
            .U(1, 3)
            .U(2, 1)
            .U(3, 9007199254740991ULL)
            .U(4, 12000)
            .U(5, 118)
            .U(6, 120)
            .U(7, 3)
            .U(9, 2)
            .U(10, 1)
            .U(11, 1)
            .I(12, 10)
            .I(13, -1)
            .M(14, Writer().U(1, 3).U(2, 1).U(3, 5000).U(4, 2147483647).S(5, "192.0.2.1").U(6, 9000).U(7, 5000)))
        .Bytes(),
        [](Message& m) {
            auto& e = dynamic_cast<QorProto::SrtSourceStatusEvent&>(m);
            e.set_id("srt-1");
            auto* s = e.mutable_payload();
            s->set_connectionstate(QorProto::SRT_CONNECTION_STATE_CONNECTED);
            s->set_connectionerror(QorProto::SRT_CONNECTION_ERROR_NONE);
            s->set_uptime(9007199254740991ULL);
            s->set_roundtriptime(12000);
            s->set_buffersize(118);
            s->set_latency(120);
            s->set_decryptionstate(QorProto::SRT_DECRYPTION_STATE_SECURED);
            s->set_encryptionmode(QorProto::SRT_ENCRYPTION_MODE_AES128);
            s->set_rtpheaderpresent(true);
            s->set_fecpacketpresent(true);
            s->set_feccolumns(10);
            s->set_fecrows(-1);
            auto* l = s->add_links();
            l->set_connectionstate(QorProto::SRT_CONNECTION_STATE_CONNECTED);
            l->set_connectionerror(QorProto::SRT_CONNECTION_ERROR_NONE);
            l->set_uptime(5000);
            l->set_linkbandwidth(2147483647);
            l->set_remoteipaddress("192.0.2.1");
            l->set_remoteport(9000);
            l->set_localport(5000);
        },
        &Make<QorProto::SrtSourceStatusEvent>});

    // The envelope's user sits at 3, after the payload, as in the route record. The builder sets
    // it with set_user.
    records.push_back({"rist destination", Writer()
        .S(1, "rist-d")
        .M(2, Writer()
            .S(1, "Out")
            .U(5, 2)
            .U(6, 1000)
            .U(7, 3)
            .S(8, "psk")
            .U(9, 1)
            .U(10, 2)
            .U(11, 2)
            .U(12, 2)
            .M(13, Writer().S(1, "eth0").S(2, "rx.example").U(3, 8000).U(4, 8001).U(5, 5000000).U(6, 2)
                       .M(7, Stamp(9, 9))))
        .S(3, "ops").Bytes(),
        [](Message& m) {
            auto& e = dynamic_cast<QorProto::RistDestinationEvent&>(m);
            e.set_id("rist-d");
            e.set_user("ops");
            auto* d = e.mutable_payload();
            d->set_label("Out");
            d->set_profilemode(QorProto::RIST_PROFILE_MODE_MAIN);
            d->set_latency(1000);
            d->set_cryptomode(QorProto::RIST_CRYPTO_MODE_PSK);
            d->set_passphrase("psk");
            d->set_seamlessmode(QorProto::STATE_ENABLED);
            d->set_bondingmode(QorProto::STATE_DISABLED);
            d->set_tunnelingmode(QorProto::RistDestination_RistTunnelingMode_RIST_TUNNELING_MODE_REDUCED_OVERHEAD);
            d->set_ignoretlscerterror(QorProto::IGNORE_TLS_ERROR_IGNORE);
            auto* l = d->add_links();
            l->set_networkinterfaceid("eth0");
            l->set_destinationhost("rx.example");
            l->set_destinationport(8000);
            l->set_sourceport(8001);
            l->set_bandwidthlimit(5000000);
            l->set_priority(QorProto::PRIORITY_BACKUP);
            l->mutable_resetat()->set_seconds(9);
            l->mutable_resetat()->set_nanos(9);
        },
        &Make<QorProto::RistDestinationEvent>});

    // The second bonding interface is an empty sub-record. add_bondinginterfaces() with nothing
    // set yields the same zero-length element, so element counts are checked as well as contents.
    records.push_back({"zixi destination", Writer()
        .S(1, "zx")
        .M(2, Writer()
            .S(5, "pw")
            .U(6, 1)
            .U(8, 5)
            .S(9, "key")
            .U(12, 4)
            .U(13, 8000000)
            .U(14, 1)
            .M(16, Writer().S(1, "a.example").U(2, 2088))
            .M(16, Writer().S(1, "b.example").U(2, 2088))
            .M(17, Writer().S(1, "eth0").U(2, 100).U(3, 2))
            .M(17, Writer())
            .U(18, 1)
            .U(19, 1))
        .Bytes(),
        [](Message& m) {
            auto& e = dynamic_cast<QorProto::ZixiDestinationEvent&>(m);
            e.set_id("zx");
            auto* d = e.mutable_payload();
            d->set_password("pw");
            d->set_ignoretlscerterror(QorProto::IGNORE_TLS_ERROR_DO_NOT_IGNORE);
            d->set_cryptomode(QorProto::ZIXI_CRYPTO_MODE_AUTOMATIC);
            d->set_cryptokey("key");
            d->set_bondingmode(QorProto::ZIXI_BONDING_MODE_ANY_INTERFACE);
            d->set_maxbitrate(8000000);
            d->set_tspacketsmode(QorProto::MODE_AUTO_MANUAL_AUTO);
            for (const char* host : {"a.example", "b.example"}) {
                auto* r = d->add_remotes();
                r->set_host(host);
                r->set_port(2088);
            }
            auto* i = d->add_bondinginterfaces();
            i->set_networkinterfaceid("eth0");
            i->set_bandwidthlimit(100);
            i->set_priority(QorProto::PRIORITY_BACKUP);
            d->add_bondinginterfaces();
            d->set_routeactive(true);
            d->set_groupactive(true);
        },
        &Make<QorProto::ZixiDestinationEvent>});

    // Repeated field 6 is written packed, as one length-delimited block of varints, because the
    // test requires that to be the generated encoding for add_threadcounts. The builder uses the
    // library's id constant, so this also pins that constant to the text the client writes.
    records.push_back({"cpu config status", Writer()
        .S(1, "CPU_CONFIG_STATUS")
        .M(2, Writer().U(1, 4).U(2, 2).U(3, 2).U(4, 2).U(5, 4).Packed(6, {1, 2, 4}).U(7, 2).U(8, 12).U(9, 2))
        .Bytes(),
        [](Message& m) {
            auto& e = dynamic_cast<QorProto::CpuConfigStatusEvent&>(m);
            e.set_id(QorWire::CPU_CONFIG_STATUS_ID);
            auto* s = e.mutable_payload();
            s->set_threadcount(4);
            s->set_corestart(2);
            s->set_corestep(2);
            s->set_rxcores(2);
            s->set_txcores(4);
            for (uint32_t n : {1u, 2u, 4u}) {
                s->add_threadcounts(n);
            }
            s->set_corestartmin(2);
            s->set_corestartmax(12);
            s->set_maxcorestep(2);
        },
        &Make<QorProto::CpuConfigStatusEvent>});

    // Stamp(0, 1) writes only nanos, which matches a builder that sets only set_nanos(1). The
    // priority sub-records set only a few flags each.
    records.push_back({"ts analyzer", Writer()
        .S(1, "ana")
        .M(2, Writer()
            .S(1, "Probe")
            .U(2, 1)
            .M(3, Writer().S(1, "SrtDestination").S(2, "x-y"))
            .M(4, Writer().U(1, 1).U(3, 1))
            .M(5, Writer().U(2, 1).U(7, 1))
            .M(6, Writer().U(6, 1))
            .M(7, Stamp(0, 1)))
        .Bytes(),
        [](Message& m) {
            auto& e = dynamic_cast<QorProto::TsAnalyzerEvent&>(m);
            e.set_id("ana");
            auto* a = e.mutable_payload();
            a->set_label("Probe");
            a->set_active(true);
            a->mutable_analyzedid()->set_type("SrtDestination");
            a->mutable_analyzedid()->set_id("x-y");
            a->mutable_priorityone()->set_syncbyteerrorcheck(true);
            a->mutable_priorityone()->set_pmterrorcheck(true);
            a->mutable_prioritytwo()->set_crcerrorcheck(true);
            a->mutable_prioritytwo()->set_caterrorcheck(true);
            a->mutable_prioritythree()->set_rrterrorcheck(true);
            a->mutable_resetat()->set_nanos(1);
        },
        &Make<QorProto::TsAnalyzerEvent>});

    // Field 8 repeats string tag 2 once per IGMP address, the way a repeated string is encoded.
    // Strings are never packed.
    records.push_back({"mpeg/ip source", Writer()
        .S(1, "mip")
        .M(2, Writer()
            .U(2, 1)
            .S(3, "if-1")
            .U(4, 1)
            .S(5, "239.1.1.1")
            .U(6, 70000)
            .U(7, 1)
            .M(8, Writer().U(1, 2).S(2, "10.0.0.1").S(2, "10.0.0.2"))
            .M(10, Stamp(5, 0))
            .U(11, 1)
            .U(12, 1))
        .Bytes(),
        [](Message& m) {
            auto& e = dynamic_cast<QorProto::MpegIpSourceEvent&>(m);
            e.set_id("mip");
            auto* s = e.mutable_payload();
            s->set_active(true);
            s->set_networkinterfaceid("if-1");
            s->set_ipstreammode(QorProto::IP_STREAM_MODE_MULTICAST);
            s->set_destinationaddress("239.1.1.1");
            s->set_destinationport(70000);
            s->set_fecstate(QorProto::STATE_ENABLED);
            s->mutable_igmp()->set_mode(QorProto::Igmp_IgmpFilterMode_IGMP_FILTER_MODE_INCLUDE);
            s->mutable_igmp()->add_addresses("10.0.0.1");
            s->mutable_igmp()->add_addresses("10.0.0.2");
            s->mutable_sendigmpreportat()->set_seconds(5);
            s->set_routeactive(true);
            s->set_groupactive(true);
        },
        &Make<QorProto::MpegIpSourceEvent>});

    // This event's key field is uuid rather than id. It is still field 1, and the user follows at
    // 3.
    records.push_back({"device status", Writer()
        .S(1, "dev")
        .M(2, Writer().S(1, "gw").M(2, Writer().S(1, "8.8.8.8").S(2, "dns.example")).S(4, "SN1"))
        .S(3, "ops").Bytes(),
        [](Message& m) {
            auto& e = dynamic_cast<QorProto::DeviceStatusEvent&>(m);
            e.set_uuid("dev");
            e.set_user("ops");
            e.mutable_payload()->set_hostname("gw");
            e.mutable_payload()->mutable_networknameserver()->set_primary("8.8.8.8");
            e.mutable_payload()->mutable_networknameserver()->set_secondary("dns.example");
            e.mutable_payload()->set_serialnumber("SN1");
        },
        &Make<QorProto::DeviceStatusEvent>});

    // The nameserver record sets only its primary, and field 5 is an empty record. This checks
    // both a partial and an empty sub-record.
    records.push_back({"network interface", Writer()
        .S(1, "if-2")
        .M(2, Writer()
            .S(1, "LAN")
            .M(2, Writer().S(1, "10.0.0.5").U(2, 24).U(3, 2))
            .S(3, "10.0.0.1")
            .M(4, Writer().S(1, "10.0.0.53"))
            .M(5, Writer()))
        .Bytes(),
        [](Message& m) {
            auto& e = dynamic_cast<SystemProto::NetworkInterfaceEvent&>(m);
            e.set_id("if-2");
            auto* n = e.mutable_payload();
            n->set_label("LAN");
            auto* a = n->add_addresses();
            a->set_address("10.0.0.5");
            a->set_prefixlength(24);
            a->set_mode(SystemProto::NetworkAddress_Mode_MODE_STATIC);
            n->set_gateway("10.0.0.1");
            n->mutable_nameservers()->set_primary("10.0.0.53");
            n->mutable_vlan(); // tag 0 and no parent: still a VLAN sub-interface
        },
        &Make<SystemProto::NetworkInterfaceEvent>});

    // No field 9 is written. Parsing must still find no unknown fields, and the builder must leave
    // the matching field unset too.
    records.push_back({"log", Writer()
        .S(1, "1b4e28ba-2fa1-41d2-883f-0016d3cca427")
        .M(2, Writer()
            .U(1, 1)
            .S(2, "mip")
            .S(3, "MpegIpSource")
            .U(4, 1)
            .U(5, 2)
            .S(6, "TS Sync Loss")
            .S(7, "News")
            .S(8, "Cam")
            .M(10, Stamp(1700000000, 123456789)))
        .Bytes(),
        [](Message& m) {
            auto& e = dynamic_cast<LogProto::LogEvent&>(m);
            e.set_id("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
            auto* l = e.mutable_payload();
            l->set_type(LogProto::Log_Type_TYPE_ALARM);
            l->set_locationid("mip");
            l->set_locationtype("MpegIpSource");
            l->set_severity(LogProto::Log_Severity_SEVERITY_CRITICAL);
            l->set_transition(LogProto::Log_Transition_TRANSITION_WENT_BAD);
            l->set_message("TS Sync Loss");
            l->set_locationlabel("News");
            l->set_devicelabel("Cam");
            l->mutable_createdat()->set_seconds(1700000000);
            l->mutable_createdat()->set_nanos(123456789);
        },
        &Make<LogProto::LogEvent>});

    // This event has no key: the record sits at 1 and the user at 2, the keyless layout that
    // Envelope detects.
    records.push_back({"certificate", Writer()
        .M(1, Writer().S(1, "local.crt").S(2, "local.key").S(3, "remote.crt"))
        .S(2, "ops").Bytes(),
        [](Message& m) {
            auto& e = dynamic_cast<QorProto::CertificateEvent&>(m);
            e.mutable_payload()->set_localcertificatefile("local.crt");
            e.mutable_payload()->set_localprivatekeyfile("local.key");
            e.mutable_payload()->set_remotecertificatefile("remote.crt");
            e.set_user("ops");
        },
        &Make<QorProto::CertificateEvent>});

    // An empty source entry sits between two others. It must survive as a zero-length element so
    // the list keeps all three entries, and the third entry has only a name.
    records.push_back({"ndi discovery list", Writer()
        .S(1, "1")
        .M(2, Writer()
            .M(1, Writer().S(1, "HOST (Cam 1)").S(2, "10.0.0.7:5961"))
            .M(1, Writer())
            .M(1, Writer().S(1, "HOST (Cam 2)")))
        .Bytes(),
        [](Message& m) {
            auto& e = dynamic_cast<QorProto::NdiSourceInfoStatusEvent&>(m);
            e.set_id(QorWire::NDI_SOURCE_INFO_STATUS_ID);
            auto* a = e.mutable_payload()->add_ndisourcesinfo();
            a->set_name("HOST (Cam 1)");
            a->set_url("10.0.0.7:5961");
            e.mutable_payload()->add_ndisourcesinfo();
            e.mutable_payload()->add_ndisourcesinfo()->set_name("HOST (Cam 2)");
        },
        &Make<QorProto::NdiSourceInfoStatusEvent>});

    // The set field numbers are sparse. Only those set appear, because proto3 writes nothing for
    // fields left at their defaults.
    records.push_back({"ipmx source", Writer()
        .S(1, "ipmx")
        .M(2, Writer()
            .S(3, "if-v")
            .S(4, "239.0.0.1")
            .U(5, 5004)
            .U(6, 1)
            .U(10, 2)
            .U(17, 2)
            .S(18, "sel"))
        .Bytes(),
        [](Message& m) {
            auto& e = dynamic_cast<QorProto::IpmxSourceEvent&>(m);
            e.set_id("ipmx");
            auto* s = e.mutable_payload();
            s->set_videonetworkinterfaceid("if-v");
            s->set_videoipaddress("239.0.0.1");
            s->set_videoport(5004);
            s->set_videoipstreammode(QorProto::IP_STREAM_MODE_MULTICAST);
            s->set_audioipstreammode(QorProto::IP_STREAM_MODE_UNICAST);
            s->set_ancipstreammode(QorProto::IP_STREAM_MODE_UNICAST);
            s->set_selectedipmxsource("sel");
        },
        &Make<QorProto::IpmxSourceEvent>});

    // Two profiles repeat tag 3. Parsing must keep them in the order they were written for the
    // field-by-field comparison to pass.
    records.push_back({"hls status", Writer()
        .S(1, "hls")
        .M(2, Writer()
            .U(1, 1)
            .U(2, 7)
            .M(3, Writer().S(1, "low/index.m3u8").U(2, 800000))
            .M(3, Writer().S(1, "high/index.m3u8").U(2, 2147483647))
            .U(4, 1))
        .Bytes(),
        [](Message& m) {
            auto& e = dynamic_cast<QorProto::HlsSourceStatusEvent&>(m);
            e.set_id("hls");
            auto* s = e.mutable_payload();
            s->set_decryptionstate(QorProto::HlsSourceStatus_HlsDecryptionState_HLS_DECRYPTION_STATE_UNSECURED);
            s->set_connectionstate(QorProto::HlsSourceStatus_HlsConnectionState_HLS_CONNECTION_STATE_READING);
            auto* p1 = s->add_profiles();
            p1->set_url("low/index.m3u8");
            p1->set_bandwidth(800000);
            auto* p2 = s->add_profiles();
            p2->set_url("high/index.m3u8");
            p2->set_bandwidth(2147483647);
            s->set_cryptomode(QorProto::HlsSourceStatus_HlsCryptoMode_HLS_CRYPTO_MODE_DISABLED);
        },
        &Make<QorProto::HlsSourceStatusEvent>});

    return records;
}

// Sets every field of a message (and of its sub-records, to a small depth) to a value that is
// not its default, so that nothing travels only by luck of being absent.
void Populate(Message& m, int depth)
{
    const Descriptor* d = m.GetDescriptor();
    const auto* r = m.GetReflection();
    // Values are derived from the field number, so a field written under the wrong number shows up
    // in the diff. Field 3 gets "v3" as a string, -3 as an int32 or int64, 1003 as a uint32, and
    // 5000000003 as a uint64, which needs more than 32 bits.
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        const int n = f->number();
        switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
            f->is_repeated() ? r->AddString(&m, f, "v" + std::to_string(n)) : r->SetString(&m, f, "v" + std::to_string(n));
            break;
        case FieldDescriptor::CPPTYPE_BOOL:
            f->is_repeated() ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
            break;
        case FieldDescriptor::CPPTYPE_ENUM:
            // Enum value 1 is used because 0 is the proto3 default and would not be written at
            // all.
            f->is_repeated() ? r->AddEnumValue(&m, f, 1) : r->SetEnumValue(&m, f, 1);
            break;
        case FieldDescriptor::CPPTYPE_INT32:
            // Negative values force ten-byte varints for signed fields, the widest encoding they
            // can take.
            f->is_repeated() ? r->AddInt32(&m, f, -n) : r->SetInt32(&m, f, -n);
            break;
        case FieldDescriptor::CPPTYPE_INT64:
            f->is_repeated() ? r->AddInt64(&m, f, -n) : r->SetInt64(&m, f, -n);
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            f->is_repeated() ? r->AddUInt32(&m, f, 1000u + n) : r->SetUInt32(&m, f, 1000u + n);
            break;
        case FieldDescriptor::CPPTYPE_UINT64:
            f->is_repeated() ? r->AddUInt64(&m, f, 5000000000ULL + n) : r->SetUInt64(&m, f, 5000000000ULL + n);
            break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
            // Sub-records are filled down to four levels. The top call is depth 0, and a message
            // at depth 4 gets its scalars but no sub-records, which also ends recursion in
            // self-referencing types. Repeated messages get one filled element.
            if (depth < 4) {
                Populate(f->is_repeated() ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth + 1);
            }
            break;
        default:
            // Only float and double fields reach this branch. They fail the test because no value
            // is chosen for them.
            ADD_FAILURE() << "unexpected field type in " << f->full_name();
        }
    }
}

} // namespace

TEST(Contract, ClientRecordsParseHereAndOursAreTheClientBytes)
{
    // For each record, the client bytes must parse with no unknown fields. The result must equal
    // the builder's message field by field, and the builder's serialization must equal the client
    // bytes exactly.
    for (const Record& rec : Records()) {
        auto parsed = rec.make();
        ASSERT_TRUE(parsed->ParseFromString(rec.clientBytes)) << rec.name;
        // Unknown fields would mean the client used a number the schema lacks. Parsing alone
        // accepts such fields without complaint.
        EXPECT_TRUE(parsed->GetReflection()->GetUnknownFields(*parsed).empty()) << rec.name;

        auto built = rec.make();
        rec.build(*built);
        std::string diff;
        MessageDifferencer differencer;
        // The differencer writes the path of each mismatching field into diff, and the failure
        // message prints it.
        differencer.ReportDifferencesToString(&diff);
        EXPECT_TRUE(differencer.Compare(*built, *parsed)) << rec.name << ":\n" << diff;

        // The reverse: what the gateway writes is exactly what the client's decoder expects.
        EXPECT_EQ(WireBytes::Hex(built->SerializeAsString()), WireBytes::Hex(rec.clientBytes)) << rec.name;
    }
}

TEST(Contract, ProtocReadsAndWritesTheSameRecords)
{
    // One Scratch serves all records, because each protoc run overwrites the same in and out
    // files.
    Scratch scratch;
    for (const Record& rec : Records()) {
        auto built = rec.make();
        rec.build(*built);
        std::string text;
        // protoc reads the client bytes using only the .proto files, with no generated code.
        ASSERT_EQ(scratch.Run(ProtocArgs("--decode", built->GetDescriptor()), rec.clientBytes, &text), 0) << rec.name;
        // Text equal to DebugString shows that protoc names every field and value exactly as the
        // compiled classes do.
        EXPECT_EQ(text, built->DebugString()) << rec.name;

        std::string encoded;
        // The text is encoded back and must give the client bytes again. That closes the loop from
        // bytes to text to bytes.
        ASSERT_EQ(scratch.Run(ProtocArgs("--encode", built->GetDescriptor()), text, &encoded), 0) << rec.name;
        EXPECT_EQ(WireBytes::Hex(encoded), WireBytes::Hex(rec.clientBytes)) << rec.name;
    }
}

// The distinct event types of the stream table.
std::vector<const Descriptor*> StreamTableEvents()
{
    std::vector<const Descriptor*> events;
    for (const QorWire::StreamInfo& row : QorWire::STREAM_TABLE) {
        // Rows without an event type are skipped. A name missing from the generated pool is
        // dropped here, and the test below reports it.
        if (row.eventType == nullptr) {
            continue;
        }
        const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(row.eventType);
        // Several rows can share an event type. The linear search keeps only the first, so each
        // type gets one parameterized case.
        if (d != nullptr && std::find(events.begin(), events.end(), d) == events.end()) {
            events.push_back(d);
        }
    }
    return events;
}

TEST(Contract, EveryEventOfTheStreamTableIsInTheSchema)
{
    // Every named event type must be compiled into this binary's generated pool.
    for (const QorWire::StreamInfo& row : QorWire::STREAM_TABLE) {
        if (row.eventType != nullptr) {
            EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(row.eventType), nullptr) << row.eventType;
        }
    }
    // The lower bound catches a table or a lookup that quietly yields only a few types, which
    // would leave most events untested.
    EXPECT_GT(StreamTableEvents().size(), 40u);
}

// The operator's view: an entry read from any stream, fully populated, decoded with protoc and
// the schema files alone, and encoded back to the same bytes. One case per event type, each two
// protoc runs.
class ContractEvent : public ::testing::TestWithParam<const Descriptor*> {
};

TEST_P(ContractEvent, DecodesWithProtocFromTheSchemaFolder)
{
    // This covers every stream event type with values from Populate, rather than only the
    // hand-built records.
    const Descriptor* d = GetParam();
    Scratch scratch;
    // New() on the generated prototype gives an owned empty message of type d without naming its
    // C++ class.
    std::unique_ptr<Message> event(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    Populate(*event, 0);
    const std::string bytes = event->SerializeAsString();
    std::string text;
    ASSERT_EQ(scratch.Run(ProtocArgs("--decode", d), bytes, &text), 0) << d->full_name();
    EXPECT_EQ(text, event->DebugString()) << d->full_name();
    std::string back;
    ASSERT_EQ(scratch.Run(ProtocArgs("--encode", d), text, &back), 0) << d->full_name();
    // The round trip through text must give back identical bytes. That holds only if protoc writes
    // fields in the same order and encoding as the generated code.
    EXPECT_EQ(back, bytes) << d->full_name();
}

// Each case is named by the message's short name, so those names must be unique for gtest to
// accept the suite.
INSTANTIATE_TEST_SUITE_P(StreamTable, ContractEvent, ::testing::ValuesIn(StreamTableEvents()),
                         [](const ::testing::TestParamInfo<const Descriptor*>& info) { return info.param->name(); });
