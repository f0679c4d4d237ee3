// The two RIST managers on the test's private Redis: the batch rule for both (last event per
// id, byte-wise id order, set and delete), their log texts, and the certificate upload: one
// store that both follow, so a certificate stored before the managers existed reaches the
// sources and the destinations, later ones reach live and new records, and a refused name is
// logged and changes nothing.

#include "EndpointTestSupport.h"
#include "RistReceiveDb.h"
#include "RistTransmitDb.h"

#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using EndpointTest::Entry;

// Pairs a manager type with the event type its stream carries, so that one typed fixture can run
// every test against both the sources' and the destinations' manager.
template<class Manager, class Event>
struct Kind
{
    typedef Manager Manager_t;
    typedef Event Event_t;
};

// The two pairings listed in Kinds, so each TYPED_TEST below runs once for sources and once for
// destinations.
typedef Kind<RistReceiveManager, QorProto::RistSourceEvent> SourceKind;
typedef Kind<RistTransmitManager, QorProto::RistDestinationEvent> DestinationKind;

// Serializes a set event: the id plus a payload with a label, the main profile and DTLS, the mode
// for which LocalCertificate reads the worker's local certificate file.
template<class Event>
std::string SetValue(const std::string& id, const std::string& label)
{
    Event event;
    event.set_id(id);
    event.mutable_payload()->set_label(label);
    event.mutable_payload()->set_profilemode(QorProto::RIST_PROFILE_MODE_MAIN);
    event.mutable_payload()->set_cryptomode(QorProto::RIST_CRYPTO_MODE_DTLS);
    return event.SerializeAsString();
}

// An event with only an id and no payload; the batch cases treat it as a delete of that id.
template<class Event>
std::string DeleteValue(const std::string& id)
{
    Event event;
    event.set_id(id);
    return event.SerializeAsString();
}

// The key and remote names default to plain .pem names; a caller passes another key name to test a
// refused upload.
std::string CertificateValue(const std::string& local, const std::string& key = "key.pem",
                             const std::string& remote = "remote.pem")
{
    QorProto::CertificateEvent event;
    event.mutable_payload()->set_localcertificatefile(local);
    event.mutable_payload()->set_localprivatekeyfile(key);
    event.mutable_payload()->set_remotecertificatefile(remote);
    return event.SerializeAsString();
}

template<class K>
class RistManagerTest : public testing::Test
{
protected:
    typedef typename K::Manager_t Manager_t;
    typedef typename K::Event_t Event_t;

    // Each test starts from an emptied Redis, fresh server parts and a manager built on their
    // context.
    void SetUp() override
    {
        TestSupport::RedisCli({"FLUSHALL"});
        m_pParts.reset(new EndpointTest::ServerParts());
        m_pManager.reset(new Manager_t(m_pParts->m_Context));
    }
    // Reverse of SetUp: the reader stops first, then the manager goes before the parts whose
    // context it was built from.
    void TearDown() override
    {
        m_pParts->StopStreamReader();
        m_pManager.reset();
        m_pParts.reset();
    }

    // The manager's kind text; the stream name is built as this plus "Stream", and the log lines
    // checked below contain it.
    std::string Kind() const
    {
        return m_pManager->GetKind();
    }

    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
    std::unique_ptr<Manager_t> m_pManager;
};

// Both kinds, so each typed test is run twice.
typedef testing::Types<SourceKind, DestinationKind> Kinds;
TYPED_TEST_SUITE(RistManagerTest, Kinds);

TYPED_TEST(RistManagerTest, BatchesAndTheirLogLines)
{
    typedef typename TestFixture::Event_t Event;
    struct Case
    {
        // The case's name, repeated in each failure message.
        const char* what;
        std::vector<std::string> values;
        // An empty label means the id must have no cached record once the batch is handled.
        std::vector<std::pair<std::string, std::string>> expected; // id, label ("" = no record)
    };
    // Each case is one batch, handled in order on the same manager; ids differ between cases so
    // one case's records do not touch another's.
    const std::vector<Case> cases = {
        {"last event of an id wins", {SetValue<Event>("a", "one"), SetValue<Event>("a", "two")}, {{"a", "two"}}},
        {"a delete after a set deletes", {SetValue<Event>("b", "one"), DeleteValue<Event>("b")}, {{"b", ""}}},
        {"a set after a delete sets", {DeleteValue<Event>("c"), SetValue<Event>("c", "back")}, {{"c", "back"}}},
        {"garbage and an empty id are skipped",
         {std::string("\xff\xff\x07garbage", 10), SetValue<Event>("", "no id"), SetValue<Event>("d", "kept")},
         {{"d", "kept"}}},
    };
    // A case's values become entries "1-0", "2-0" and so on, in the order listed, all handed over
    // in one HandleStreamEvent call.
    for (const Case& c : cases)
    {
        std::vector<RedisStreamPub::Item> items;
        for (size_t i = 0; i < c.values.size(); ++i)
        {
            items.push_back(Entry(std::to_string(i + 1) + "-0", {c.values[i]}));
        }
        this->m_pManager->HandleStreamEvent(this->Kind() + "Stream", items);
        for (const auto& expected : c.expected)
        {
            typename TestFixture::Manager_t::Record_t record;
            // Only the cache is checked here, since no record was added for these ids; the label
            // is compared only when a record is cached.
            const bool cached = this->m_pManager->GetCachedRecord(expected.first, record);
            EXPECT_EQ(!expected.second.empty(), cached) << c.what;
            if (cached)
            {
                EXPECT_EQ(expected.second, record.label()) << c.what;
            }
        }
    }

    // Byte-wise id order: "10" is applied before "9".
    auto ten = this->m_pManager->Add("10", "Route A");
    // Both are live records on the same route, so the next batch applies a set to each.
    auto nine = this->m_pManager->Add("9", "Route A");
    // Log lines are collected from here on, after the case batches above.
    EndpointTest::StdoutCapture capture;
    // One entry with three sets; "x" has no added record, so its set is logged as one that does
    // not exist.
    this->m_pManager->HandleStreamEvent(this->Kind() + "Stream", {Entry("9-0", {SetValue<Event>("9", "nine"),
                                                                                SetValue<Event>("10", "ten"),
                                                                                SetValue<Event>("x", "none")})});
    // A second Add of "10", on another route, is logged as already existing.
    this->m_pManager->Add("10", "Route B");
    this->m_pManager->HandleStreamEvent(this->Kind() + "Stream", {Entry("10-0", {DeleteValue<Event>("x")})});
    const std::string out = capture.Text();
    // The set line must be logged at least once before the other texts are checked.
    const size_t first = out.find("Set " + this->Kind() + " event.");
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ("ten", ten->GetRecord().label());
    EXPECT_EQ("nine", nine->GetRecord().label());
    EXPECT_NE(std::string::npos, out.find("Set " + this->Kind() + " with ID(x) does not exist ."));
    EXPECT_NE(std::string::npos, out.find(this->Kind() + " with ID(10) already exists."));
    EXPECT_NE(std::string::npos, out.find("Delete " + this->Kind() + " event."));
    // The two managers log under differently cased logger names.
    const std::string logger = this->Kind() == "RistSource" ? "ristreceive.manager" : "Risttransmit.manager";
    EXPECT_NE(std::string::npos, out.find(logger)) << out;
}

// The local certificate file as the worker of a DTLS record (main profile) holds it.
template<class Db>
std::string LocalCertificate(Db& db);

// The receive and transmit dbs expose the same config field under different types, hence one
// specialization each.
template<>
std::string LocalCertificate(RistReceiveDb& db)
{
    return db.GetWorker().GetConfig().localCertificateFile;
}

template<>
std::string LocalCertificate(RistTransmitDb& db)
{
    return db.GetWorker().GetConfig().localCertificateFile;
}

TYPED_TEST(RistManagerTest, CertificateReachesLiveAndNewRecords)
{
    typedef typename TestFixture::Event_t Event;
    // "live" is added before its set arrives; "later" is only cached until it is added at the end.
    auto live = this->m_pManager->Add("live", "Route");
    this->m_pManager->HandleStreamEvent(this->Kind() + "Stream", {Entry("1-0", {SetValue<Event>("live", "L"),
                                                                                SetValue<Event>("later", "N")})});
    // The set batch applies to "live", but until a certificate is uploaded its local name stays
    // empty.
    EXPECT_EQ("", LocalCertificate(*live)) << "before any certificate: three empty names";

    // The store is fetched through the shared context, so the manager under test follows the same
    // store.
    std::shared_ptr<RistCertificateStore> store = RistCertificateStore::For(this->m_pParts->m_Context);
    EndpointTest::StdoutCapture capture;
    // Two in one batch: only the later counts, and once.
    store->HandleStream("RistCertificateUploadStream",
                        {Entry("1-0", {CertificateValue("first.pem")}), Entry("2-0", {CertificateValue("second.pem")})});
    EXPECT_EQ("second.pem", LocalCertificate(*live));
    EXPECT_EQ(1u, capture.Count("Set certificate event."));
    // A later event without a certificate, or one that does not parse, changes nothing.
    QorProto::CertificateEvent empty;
    store->HandleStream("RistCertificateUploadStream",
                        {Entry("3-0", {CertificateValue("third.pem")}), Entry("4-0", {empty.SerializeAsString()})});
    // The second value is a broken serialization; it is skipped and "fifth.pem" from the same
    // entry counts.
    store->HandleStream("RistCertificateUploadStream",
                        {Entry("5-0", {CertificateValue("fifth.pem"), std::string("\x0a\x05", 2)})});
    EXPECT_EQ("fifth.pem", LocalCertificate(*live)) << "the valid one before the broken value counts";
    // Refused names leave the certificate in use.
    store->HandleStream("RistCertificateUploadStream", {Entry("6-0", {CertificateValue("../x.pem")})});
    // The file name is acceptable but the ".key" key name is refused, so "fifth.pem" stays in use.
    store->HandleStream("RistCertificateUploadStream", {Entry("7-0", {CertificateValue("ok.pem", ".key")})});
    EXPECT_EQ("fifth.pem", LocalCertificate(*live));
    EXPECT_NE(std::string::npos,
              capture.Text().find("The certificate upload is refused: the local certificate file name \"../x.pem\""));
    EXPECT_EQ(2u, capture.Count("Set certificate event."));

    // Added only after the uploads, it still gets the certificate the store already holds.
    auto later = this->m_pManager->Add("later", "Route");
    EXPECT_EQ("fifth.pem", LocalCertificate(*later)) << "a new record gets the stored certificate";
}

// A certificate stored in Redis before the server started reaches the sources and the
// destinations alike, whichever manager came first.
TEST(RistCertificateStoreTest, StoredCertificateReachesBothManagers)
{
    // A plain test, not typed: it needs both managers at once.
    TestSupport::RedisCli({"FLUSHALL"});
    {
        // The writer lives in its own scope, so all three events are in Redis before any server
        // part or manager exists.
        RedisAccess writer("certificate-writer");
        writer.AddStatusEventToStream("RistCertificateUploadStream", CertificateValue("stored.pem"), true);
        writer.AddStatusEventToStream("RistDestinationStream", SetValue<QorProto::RistDestinationEvent>("d", "D"), true);
        writer.AddStatusEventToStream("RistSourceStream", SetValue<QorProto::RistSourceEvent>("s", "S"), true);
    }
    EndpointTest::ServerParts parts;
    // Only the sources' manager exists when the reader starts.
    RistReceiveManager sources(parts.m_Context);
    // Starting the reader makes it read the streams written above, the certificate included.
    parts.m_StreamPub.Start();
    // The destinations' manager comes after the reader has taken the stream in.
    ASSERT_TRUE(EndpointTest::WaitFor([&] {
        QorProto::RistSource record;
        return sources.GetCachedRecord("s", record) &&
               RistCertificateStore::For(parts.m_Context)->Get().localcertificatefile() == "stored.pem";
    }));
    // Made after the upload was read, so it can only learn the certificate through the shared
    // store.
    RistTransmitManager destinations(parts.m_Context);
    ASSERT_TRUE(EndpointTest::WaitFor([&] {
        QorProto::RistDestination record;
        return destinations.GetCachedRecord("d", record);
    }));
    // Adding the cached ids builds the dbs whose workers must both hold the stored name.
    auto source = sources.Add("s", "Route");
    auto destination = destinations.Add("d", "Route");
    EXPECT_EQ("stored.pem", LocalCertificate(*source));
    EXPECT_EQ("stored.pem", LocalCertificate(*destination));
    // The reader stops before the managers and parts go out of scope.
    parts.StopStreamReader();
}
} // namespace
