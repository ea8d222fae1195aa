// The session record read back: every kind of line the converter uses, attached to the dump file
// of its channel in its connection; times to the nanosecond; texts unescaped; lines of other
// kinds and unknown fields passed over; lines that are not JSON named. And the JSON reader's
// edges.
#include "tools/dump-to-edf/SessionRecord.h"

#include <gtest/gtest.h>

#include "tools/dump-to-edf/JsonLine.h"

using namespace dump2edf;

namespace {

TEST(SessionRecord, AttachesEveryLineToItsFileAndPassesOverTheRest) {
  const std::string text =
      R"({"rec":"connection","receive_ns":1798185600000000000,"server":"Demo","local_offset_min":60,"new_field":[1,{"x":null}]})"
      "\n"
      R"({"rec":"channel","receive_ns":1,"id":0,"name":"ECG","rate":1000.0,"file":",0-ECG-1000.0-S.txt","form":"text"})"
      "\n"
      R"({"rec":"channel","receive_ns":1,"id":7,"name":"Bad/Name","rate":1,"file":null,"file_error":"name not usable in a file name"})"
      "\n"
      R"({"rec":"unit","receive_ns":2,"id":0,"unit":"\u00b5V"})"
      "\n"
      R"({"rec":"time","receive_ns":1798185600123456789,"id":0,"sample":0,"server_index":0,"server_ns":1798185600015600001,"why":"first"})"
      "\n"
      R"({"rec":"time","receive_ns":3,"id":7,"sample":0,"server_index":0,"server_ns":5,"why":"first"})"
      "\n"
      R"({"rec":"a_kind_still_to_come","receive_ns":3,"id":0})"
      "\n"
      R"({"rec":"rate","receive_ns":4,"id":0,"rate":500,"count":2560})"
      "\n"
      R"({"rec":"form","receive_ns":5,"form":"binary","counts":{"0":3000,"7":12}})"
      "\n"
      "this line is no JSON\n"
      R"({"rec":"time","receive_ns":6,"id":0})"
      "\n"
      R"({"rec":"event","receive_ns":7,"server_ns":1798185602000000000,"duration_ns":null,"id":null,"text":"St\u00e9 \"A\"\\1"})"
      "\n"
      R"({"rec":"event","receive_ns":8,"server_ns":9,"duration_ns":500000000,"id":0,"text":"Artifact"})"
      "\n"
      R"({"rec":"removed","receive_ns":9,"id":0,"count":4000})"
      "\n"
      R"({"rec":"time","receive_ns":10,"id":0,"sample":4000,"server_ns":11,"why":"gap"})"
      "\n"
      // A second connection appends to the same file.
      R"({"rec":"connection","receive_ns":20,"server":"Demo","local_offset_min":60})"
      "\n"
      R"({"rec":"channel","receive_ns":21,"id":0,"name":"ECG","rate":1000.0,"file":",0-ECG-1000.0-S.txt","file_offset":56000,"form":"binary"})"
      "\n"
      R"({"rec":"time","receive_ns":22,"id":0,"sample":0,"server_ns":null,"why":"first"})"
      "\n"
      R"({"rec":"end","receive_ns":23,"reason":"disc)";  // cut by a kill
  const SessionRecord r = ParseSessionRecord(text);

  ASSERT_EQ(r.connections.size(), 2u);
  EXPECT_EQ(r.connections[0].server, "Demo");
  EXPECT_EQ(r.connections[0].localOffsetMin, 60);
  ASSERT_EQ(r.files.size(), 1u) << "a channel without a file has no entry";
  const RecordFile& f = r.files.at(",0-ECG-1000.0-S.txt");
  EXPECT_EQ(f.id, 0);
  EXPECT_EQ(f.rate, 1000.0);
  EXPECT_EQ(f.form, "text") << "the form it was opened in";
  EXPECT_EQ(f.units, std::vector<std::string>{"\xc2\xb5V"});
  ASSERT_EQ(f.times.size(), 2u) << "the time after the removal belongs to no file";
  EXPECT_EQ(f.times[0].sample, 0u);
  EXPECT_EQ(f.times[0].serverNs, 1798185600015600001) << "exact to the nanosecond";
  EXPECT_EQ(f.times[0].receiveNs, 1798185600123456789);
  EXPECT_EQ(f.times[0].why, "first");
  EXPECT_EQ(f.times[0].connection, 0);
  EXPECT_EQ(f.times[0].fileOffset, 0u);
  EXPECT_EQ(f.times[1].sample, 0u);
  EXPECT_EQ(f.times[1].fileOffset, 56000u) << "counted from the second open";
  ASSERT_EQ(f.opens.size(), 2u);
  EXPECT_EQ(f.opens[1].fileOffset, 56000u);
  EXPECT_EQ(f.opens[1].form, "binary");
  EXPECT_EQ(f.times[1].serverNs, std::nullopt);
  EXPECT_EQ(f.times[1].connection, 1);
  ASSERT_EQ(f.rateChanges.size(), 1u);
  EXPECT_EQ(f.rateChanges[0].count, 2560u);
  EXPECT_EQ(f.rateChanges[0].rate, 500);
  ASSERT_EQ(f.formSwitches.size(), 1u);
  EXPECT_EQ(f.formSwitches[0].count, 3000u);
  EXPECT_EQ(f.formSwitches[0].form, "binary");

  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].text, "St\xc3\xa9 \"A\"\\1");
  EXPECT_EQ(r.events[0].serverNs, 1798185602000000000);
  EXPECT_EQ(r.events[0].durationNs, std::nullopt);
  EXPECT_EQ(r.events[0].id, std::nullopt);
  EXPECT_EQ(r.events[0].file, std::nullopt);
  EXPECT_EQ(r.events[1].durationNs, 500000000);
  EXPECT_EQ(r.events[1].file, ",0-ECG-1000.0-S.txt");

  const std::vector<std::string> skipped = {
      "line 10 is not JSON (not a JSON value)",
      "line 11 lacks a field that its kind needs",
      "line 19 is cut (a string without its closing quote)",
  };
  EXPECT_EQ(r.skipped, skipped);
}

TEST(JsonLine, ReadsStrictJsonAndRefusesTheRest) {
  const std::string deep(40, '[');  // deeper than any record
  const struct {
    const char* line;
    bool ok;
  } cases[] = {
      {R"({"a":9223372036854775807,"b":-9223372036854775808,"c":1.5e3,"d":[true,false,null]})",
       true},
      {R"( {"emoji":"\ud83d\ude00","slash":"\/"} )", true},
      {R"({"a":01})", false},
      {R"({"a":1} x)", false},
      {R"({"a":"\ud83d"})", false},  // a lone surrogate
      {"{\"a\":\"tab\tinside\"}", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({"a":.5})", false},
      {R"({"a":tru})", false},
      {deep.c_str(), false},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto v = ParseJsonLine(c.line, &why);
    EXPECT_EQ(bool(v), c.ok) << c.line << ": " << why;
  }
  const auto v = ParseJsonLine(
      R"({"max":9223372036854775807,"big":1e300,"e":"\ud83d\ude00","n":null})", nullptr);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Integer("max"), INT64_MAX);
  EXPECT_EQ(v->Integer("big"), std::nullopt) << "not written as an integer";
  EXPECT_EQ(v->Number("big"), 1e300);
  EXPECT_EQ(v->Text("e"), "\xf0\x9f\x98\x80");
  EXPECT_EQ(v->Integer("n"), std::nullopt);
  EXPECT_EQ(v->Text("missing"), std::nullopt);
}

}  // namespace
