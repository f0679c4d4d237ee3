// Continuity and CRC errors agree with an independent tool: the same stream is written to a
// file and dissected by tshark (MPEG-TS dissector with section CRC checking on).

#include "TrTestStream.h"

#include "TestSupport/TestProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace TrTest;

namespace
{
size_t CountLines(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        count += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return count;
}

TEST(TsharkAgreement, ContinuityAndCrcErrors)
{
    // tshark is in packages.txt: its absence is a broken set-up, not a reason to skip.
    ASSERT_EQ(TestSupport::Run({"tshark", "--version"}), 0) << "tshark is not installed";

    struct Fault
    {
        double fromMs;
        Kind_e kind;
        uint16_t pid;
        bool lose; // else corrupt the section CRC
    };
    const std::vector<Fault> faults = {
        {500, KIND_DATA, Mux::VIDEO1, true},
        {1200, KIND_DATA, Mux::AUDIO2, true},
        {2000, KIND_DATA, Mux::VIDEO2, true},
        {2400, KIND_DATA, Mux::AUDIO1, true},
        {600, KIND_PAT, 0x0000, false},
        {700, KIND_PMT, Mux::PMT1, false},
        {1000, KIND_CAT, 0x0001, false},
        {1000, KIND_NIT, 0x0010, false},
        {1500, KIND_EIT, 0x0012, false},
        {1500, KIND_TOT, 0x0014, false},
    };
    Mux mux;
    auto done = std::make_shared<std::vector<bool>>(faults.size(), false);
    mux.m_Hook = [faults, done](PacketPlan_t& plan, const Mux::Slot_t& slot) {
        for (size_t i = 0; i < faults.size(); ++i)
        {
            const Fault& f = faults[i];
            if (!(*done)[i] && slot.ms >= f.fromMs && plan.kind == f.kind && plan.pid == f.pid)
            {
                (*done)[i] = true;
                if (f.lose)
                {
                    plan.drop = true;
                }
                else
                {
                    CorruptSectionCrc(plan.payload);
                }
            }
        }
    };
    const std::vector<TimedPacket_t> packets = mux.Generate(3000);

    Tr::TrCore core;
    TestClock clock;
    core.SetClock(&clock);
    Recorder recorder(core);
    Feed(core, clock, packets);

    const std::string path = ::testing::TempDir() + "tr290-agreement-" + std::to_string(getpid()) + ".ts";
    {
        std::ofstream file(path, std::ios::binary);
        for (const TimedPacket_t& packet : packets)
        {
            file.write(reinterpret_cast<const char*>(packet.bytes.data()), static_cast<std::streamsize>(packet.bytes.size()));
        }
    }
    std::string output;
    const int status = TestSupport::Run({"tshark",
                                         "-r",
                                         path,
                                         "-o",
                                         "mpeg_sect.verify_crc:TRUE",
                                         "-Y",
                                         "_ws.expert",
                                         "-T",
                                         "fields",
                                         "-e",
                                         "frame.protocols",
                                         "-e",
                                         "_ws.expert.message"},
                                        &output);
    std::remove(path.c_str());
    ASSERT_EQ(status, 0) << output;

    const size_t tsharkCc = CountLines(output, "missing TS frames");
    const size_t tsharkCrc = CountLines(output, "Invalid CRC");
    EXPECT_EQ(tsharkCc, 4u) << output;
    EXPECT_EQ(recorder.Slot(CC).count, tsharkCc);
    // PAT, PMT, CAT, NIT, EIT and TOT (tshark does not verify the SDT's CRC, so the SDT is
    // left to the fault table of the checks test).
    EXPECT_EQ(tsharkCrc, 6u) << output;
    EXPECT_EQ(recorder.Slot(CRC).count, tsharkCrc) << output;
}
} // namespace
