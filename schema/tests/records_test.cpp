// Field numbers and types are the wire contract: a renumbered or retyped field still compiles,
// still round-trips through the generated classes, and silently breaks every program that
// writes or reads the records. So every message and enum of every .proto file, as compiled into
// the library (descriptor reflection), is compared with records.tsv, the table of the contract
// written out by hand: each field's number and type, each enum value's number, and no record,
// field or value more or less on either side.

#include "route-event.pb.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

namespace
{
// Record or enum full name -> member name -> "number type" (records) or "number" (enums).
typedef std::map<std::string, std::map<std::string, std::string>> Schema_t;

// Records and enums are kept apart because record members map to "number type" and enum members
// map to "number" only.
struct Both_t
{
    Schema_t records;
    Schema_t enums;
};

// Message and enum fields take the full name of their type, so pointing a field at another type
// counts as a change. Scalars take protobuf's lower-case type name, and a repeated field gets the
// prefix "repeated ", so turning a list into a single field shows as a difference.
std::string TypeOf(const FieldDescriptor* field)
{
    std::string type;
    if (field->message_type() != nullptr)
    {
        type = field->message_type()->full_name();
    }
    else if (field->enum_type() != nullptr)
    {
        type = field->enum_type()->full_name();
    }
    else
    {
        type = field->type_name();
    }
    return field->is_repeated() ? "repeated " + type : type;
}

void AddEnum(const EnumDescriptor* type, Both_t& schema)
{
    // operator[] creates the entry even for an enum with no values, so such an enum still has to
    // appear in the table.
    std::map<std::string, std::string>& values = schema.enums[type->full_name()];
    for (int i = 0; i < type->value_count(); ++i)
    {
        values[type->value(i)->name()] = std::to_string(type->value(i)->number());
    }
}

// Nested messages and enums are added recursively under their full names, so they cannot collide
// with top-level names.
void AddMessage(const Descriptor* type, Both_t& schema)
{
    std::map<std::string, std::string>& fields = schema.records[type->full_name()];
    for (int i = 0; i < type->field_count(); ++i)
    {
        const FieldDescriptor* field = type->field(i);
        // For example, a uint32 field numbered 7 becomes "7 uint32".
        fields[field->name()] = std::to_string(field->number()) + " " + TypeOf(field);
    }
    for (int i = 0; i < type->nested_type_count(); ++i)
    {
        AddMessage(type->nested_type(i), schema);
    }
    for (int i = 0; i < type->enum_type_count(); ++i)
    {
        AddEnum(type->enum_type(i), schema);
    }
}

std::vector<std::string> ProtoFiles()
{
    std::vector<std::string> names;
    // If the folder cannot be opened, the list stays empty and the count check in Compiled fails.
    if (DIR* dir = opendir(QORWIRE_PROTO_DIR))
    {
        while (const dirent* entry = readdir(dir))
        {
            const std::string name = entry->d_name;
            // Requiring more than six characters excludes "." and "..", and a bare ".proto".
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".proto") == 0)
            {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    // readdir order is unspecified. Sorting fixes the order of the missing-file failures.
    std::sort(names.begin(), names.end());
    return names;
}

// What the library was built from: every message and enum of every file of the folder.
Both_t Compiled()
{
    // Makes sure the library is loaded and its files registered before the pool is asked.
    QorProto::RouteEvent::descriptor();
    Both_t schema;
    const std::vector<std::string> files = ProtoFiles();
    // A floor on the file count catches a wrong or nearly empty folder.
    EXPECT_GT(files.size(), 80u) << QORWIRE_PROTO_DIR;
    for (const std::string& name : files)
    {
        // The lookup uses the bare file name, so it only finds files registered under that name.
        const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
        EXPECT_NE(file, nullptr) << name << " is not compiled into the library";
        // A missing file is reported and skipped, so the remaining files are still compared.
        if (file == nullptr)
        {
            continue;
        }
        for (int i = 0; i < file->message_type_count(); ++i)
        {
            AddMessage(file->message_type(i), schema);
        }
        for (int i = 0; i < file->enum_type_count(); ++i)
        {
            AddEnum(file->enum_type(i), schema);
        }
    }
    return schema;
}

// Each tab-separated row is read as a record row with four cells (full name, field, number, type)
// or an enum row with three (full name, value, number). Blank lines and lines starting with '#'
// are skipped.
Both_t Table()
{
    Both_t schema;
    std::ifstream in(QORWIRE_RECORD_TABLE);
    EXPECT_TRUE(in.good()) << QORWIRE_RECORD_TABLE;
    std::string line;
    // The counter includes skipped lines, so messages name the real line of the file.
    int number = 0;
    while (std::getline(in, line))
    {
        ++number;
        if (line.empty() || line[0] == '#')
        {
            continue;
        }
        std::vector<std::string> cells;
        std::istringstream row(line);
        std::string cell;
        // The split is on tabs only, so a type cell may hold "repeated X". A trailing tab adds no
        // empty cell, which changes the cell count.
        while (std::getline(row, cell, '\t'))
        {
            cells.push_back(cell);
        }
        if (cells.size() == 4)
        {
            // emplace returns false for a member already present. The first row is kept and the
            // repeat is reported.
            EXPECT_TRUE(schema.records[cells[0]].emplace(cells[1], cells[2] + " " + cells[3]).second)
                << "line " << number << ": " << cells[0] << "." << cells[1] << " twice";
        }
        else if (cells.size() == 3)
        {
            EXPECT_TRUE(schema.enums[cells[0]].emplace(cells[1], cells[2]).second)
                << "line " << number << ": " << cells[0] << "." << cells[1] << " twice";
        }
        else
        {
            // Any other cell count is reported, and the row is ignored.
            ADD_FAILURE() << "line " << number << " has " << cells.size() << " cells: " << line;
        }
    }
    return schema;
}

// Every difference between the table and the compiled schema, one line each.
std::vector<std::string> Differences(const Schema_t& table, const Schema_t& compiled, const std::string& what)
{
    std::vector<std::string> found;
    for (const auto& record : table)
    {
        // A record missing from the compiled side is reported once, without listing its members.
        const auto built = compiled.find(record.first);
        if (built == compiled.end())
        {
            found.push_back(what + " " + record.first + " is not in the schema");
            continue;
        }
        for (const auto& member : record.second)
        {
            const auto other = built->second.find(member.first);
            if (other == built->second.end())
            {
                found.push_back(record.first + "." + member.first + " (" + member.second + ") is not in the schema");
            }
            else if (other->second != member.second)
            {
                found.push_back(record.first + "." + member.first + " is " + other->second + ", the contract says " +
                                member.second);
            }
        }
        // Members present only in the compiled record are reported as missing from the contract.
        for (const auto& member : built->second)
        {
            if (record.second.count(member.first) == 0)
            {
                found.push_back(record.first + "." + member.first + " (" + member.second + ") is not in the contract");
            }
        }
    }
    // Records present only on the compiled side are caught here, since the first loop walks the
    // table alone.
    for (const auto& record : compiled)
    {
        if (table.count(record.first) == 0)
        {
            found.push_back(what + " " + record.first + " is not in the contract");
        }
    }
    return found;
}

// Every line ends in a newline, so an empty list gives "", and EXPECT_EQ against "" prints all the
// differences at once.
std::string Lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
    {
        text += line + "\n";
    }
    return text;
}

TEST(SchemaRecords, EveryFieldAndEnumValueHasTheNumberAndTypeOfTheContract)
{
    const Both_t table = Table();
    const Both_t compiled = Compiled();
    // The table covers the whole schema: about 180 records and 46 enums.
    EXPECT_GT(table.records.size(), 150u);
    // Count floors catch a truncated or wrongly split table that could otherwise agree with a
    // partly loaded schema.
    EXPECT_GT(table.enums.size(), 40u);
    EXPECT_EQ(Lines(Differences(table.records, compiled.records, "the record")), "");
    EXPECT_EQ(Lines(Differences(table.enums, compiled.enums, "the enum")), "");
}

// The comparison sees each kind of change a schema edit can make.
TEST(SchemaRecords, ARenumberedRetypedDroppedOrAddedFieldIsFound)
{
    const Both_t table = Table();
    const Both_t compiled = Compiled();
    // change is a plain function pointer, which the captureless lambdas below convert to.
    struct Case_t
    {
        const char* name;
        void (*change)(Schema_t& records, Schema_t& enums);
        const char* expected;
    };
    const std::vector<Case_t> cases = {
        {"renumbered field", [](Schema_t& r, Schema_t&) { r["QorProto.SrtSource"]["latency"] = "99 uint32"; },
         "QorProto.SrtSource.latency is 99 uint32"},
        {"retyped field", [](Schema_t& r, Schema_t&) { r["QorProto.ZixiDestinationStats"]["sentBytes"] = "3 uint32"; },
         "QorProto.ZixiDestinationStats.sentBytes is 3 uint32"},
        {"list made single", [](Schema_t& r, Schema_t&) { r["QorProto.RistSource"]["links"] = "12 QorProto.RistSourceLink"; },
         "QorProto.RistSource.links is 12 QorProto.RistSourceLink"},
        {"dropped field", [](Schema_t& r, Schema_t&) { r["QorProto.HlsSource"].erase("localUrl"); },
         "QorProto.HlsSource.localUrl"},
        {"added field", [](Schema_t& r, Schema_t&) { r["QorProto.Route"]["extra"] = "40 string"; },
         "QorProto.Route.extra (40 string) is not in the contract"},
        {"added record", [](Schema_t& r, Schema_t&) { r["QorProto.Extra"]["x"] = "1 bool"; },
         "the record QorProto.Extra is not in the contract"},
        {"renumbered enum value", [](Schema_t&, Schema_t& e) { e["QorProto.SrtCallMode"]["SRT_CALL_MODE_LISTENER"] = "3"; },
         "QorProto.SrtCallMode.SRT_CALL_MODE_LISTENER is 3"},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy, so earlier edits cannot leak into later cases.
        Both_t changed = compiled;
        c.change(changed.records, changed.enums);
        const std::string found = Lines(Differences(table.records, changed.records, "the record")) +
                                  Lines(Differences(table.enums, changed.enums, "the enum"));
        // expected is matched as a substring, so the dropped-field case matches its "is not in the
        // schema" line without the type text.
        EXPECT_NE(found.find(c.expected), std::string::npos) << found;
        // Exactly one line is required. This holds only while the table and the compiled schema
        // otherwise agree, and an added record must yield one line, not one per member.
        EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 1) << found;
    }
}
} // namespace
