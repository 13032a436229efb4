// The management schema as the wire sees it: golden encodings, field numbers,
// enumeration values, the record rules (presence, UTF-8, unknown fields, maps)
// and the method tables of both services.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kovexapi.grpc.pb.h"
#include "kovexapi.pb.h"
#include "kovexapiv2.grpc.pb.h"
#include "kovexapiv2.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Checks two generated protobuf schemas from several sides. Descriptor tests reach the files
// through v1_file and v2_file, turn field types into text with type_of and compare them with
// tables, while dump_schema renders whole files for comparison with a stored text. Encoding tests
// compare serialized bytes with hand-written hex, using hex and unhex to move between the two
// forms, and parse the bytes back. The last tests cover the method tables and the gRPC service
// bases. Tests don't depend on each other; the line buffer behind ProtobufLog is shared, but is
// emptied whenever an instance is made.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// "12 04 08 00" -> bytes; blanks are for the reader.
std::string unhex(std::string_view text) {
  std::string out;
  // Holds the first digit of a pair until the second arrives; -1 means that none is waiting. A
  // blank leaves it alone, so a pair may even be split by blanks.
  int nibble = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (nibble < 0) {
      nibble = v;
    } else {
      // The first digit is the high half: for "12", 1 << 4 | 2 gives the byte 0x12.
      out += static_cast<char>(nibble << 4 | v);
      nibble = -1;
    }
  }
  // An odd digit count fails the running test but does not stop it. The lone last digit is
  // dropped, and the bytes completed so far are returned.
  EXPECT_EQ(nibble, -1) << "odd number of hex digits in " << text;
  return out;
}

// Sorted map keys, so that records with several entries encode reproducibly.
std::string serialize_deterministic(const Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  // Without this, map entries come out in hash order, which may differ between two runs with equal
  // contents. It matters as soon as a map has two or more entries.
  coded.SetSerializationDeterministic(true);
  EXPECT_TRUE(m.SerializeToCodedStream(&coded));
  // The coded stream takes buffer space from the string in larger blocks than it fills. Trim hands
  // the unused tail back, so that out ends at the last byte written; without it the returned
  // string could carry extra bytes.
  coded.Trim();
  return out;
}

// Collects what the protobuf runtime logs while it is alive.
class ProtobufLog {
 public:
  // SetLogHandler takes a plain function pointer, which can't carry an object. Both the handler
  // and its buffer are therefore static, and a new instance empties the buffer for all of them.
  // Instances must end in the reverse order of their making, as each one puts back the handler it
  // found.
  ProtobufLog() { previous_ = google::protobuf::SetLogHandler(&ProtobufLog::handle); lines().clear(); }
  ~ProtobufLog() { google::protobuf::SetLogHandler(previous_); }
  std::string text() const {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }

 private:
  static std::vector<std::string>& lines() {
    static std::vector<std::string> collected;
    return collected;
  }
  // Keeps the message text only. Level, source file and line are dropped, so a test can match the
  // wording but not the severity.
  static void handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    lines().push_back(message);
  }
  google::protobuf::LogHandler* previous_;
};

// Any message of a file leads to its file descriptor, so KovexConfig here and ManagedResourcesInfo
// below are just ways in. If either moved to another proto file, all tests built on these two
// functions would look at the wrong schema.
const FileDescriptor* v1_file() { return kxapi::KovexConfig::descriptor()->file(); }
const FileDescriptor* v2_file() { return kxapiv2::ManagedResourcesInfo::descriptor()->file(); }

// Calls fn for a message before its nested messages, to any depth. The nested ones include the
// entry types that protobuf makes for map fields, so a callback that wants declared messages only
// has to test map_entry itself. The lambda refers to itself by reference, which works because walk
// outlives the calls.
void for_each_message(const FileDescriptor* file, const std::function<void(const Descriptor*)>& fn) {
  std::function<void(const Descriptor*)> walk = [&](const Descriptor* d) {
    fn(d);
    for (int i = 0; i < d->nested_type_count(); ++i) walk(d->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); ++i) walk(file->message_type(i));
}

// "int32", "repeated uint32", "kxapi.LedConfig", "map<int32, string>" ...
std::string type_of(const FieldDescriptor* f) {
  // This test has to come first. To the descriptor a map field is a repeated message, and further
  // down it would come out as "repeated" plus the name of its entry type. In an entry, field(0) is
  // the key and field(1) the value, so pd_id_map gives "map<int32, string>".
  if (f->is_map()) {
    const Descriptor* entry = f->message_type();
    return "map<" + type_of(entry->field(0)) + ", " + type_of(entry->field(1)) + ">";
  }
  std::string t;
  if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
    t = f->message_type()->full_name();
  } else if (f->type() == FieldDescriptor::TYPE_ENUM) {
    t = f->enum_type()->full_name();
  } else {
    t = f->type_name();
  }
  return f->is_repeated() ? "repeated " + t : t;
}

// Looks a field up by its full name, such as "kxapi.NVMeDrive.binded", in the pool that holds the
// generated code's descriptors. An unknown name gives null, so callers must check before using the
// result.
const FieldDescriptor* find_field(const std::string& full_name) {
  return google::protobuf::DescriptorPool::generated_pool()->FindFieldByName(full_name);
}

// ---------------------------------------------------------------------------

TEST(SchemaFiles, RegisterUnderTheirNamesAndPackages) {
  const FileDescriptor* v1 = v1_file();
  EXPECT_EQ(v1->name(), "kovexapi.proto");
  EXPECT_EQ(v1->package(), "kxapi");
  EXPECT_EQ(v1->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(v1->dependency_count(), 0);
  EXPECT_EQ(v1->extension_count(), 0);
  EXPECT_EQ(v1->service_count(), 1);

  const FileDescriptor* v2 = v2_file();
  EXPECT_EQ(v2->name(), "kovexapiv2.proto");
  EXPECT_EQ(v2->package(), "kxapiv2");
  EXPECT_EQ(v2->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // An ASSERT, because dependency(0) on the next line needs an entry to exist. A pointer
  // comparison is enough there: a pool holds one descriptor per file, so equal pointers mean the
  // very same schema that v1_file returns.
  ASSERT_EQ(v2->dependency_count(), 1);
  EXPECT_EQ(v2->dependency(0), v1);

  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  EXPECT_EQ(pool->FindFileByName("kovexapi.proto"), v1);
  EXPECT_EQ(pool->FindFileByName("kovexapiv2.proto"), v2);
  EXPECT_EQ(pool->FindMessageTypeByName("kxapi.ExportedTarget.Subsystem"),
            kxapi::ExportedTarget_Subsystem::descriptor());
}

// Structural rules every record and message of the first schema keeps.
TEST(SchemaFiles, FirstSchemaKeepsItsRecordRules) {
  // The walk only collects names here, and the complete sets are compared after it. A failure then
  // shows the whole difference instead of one field at a time. Being std::set, they come out
  // sorted, which is the order the ElementsAre lists below must follow.
  std::set<std::string> bytes_fields, oneofs, float_like, nested;
  int largest = 0;
  for_each_message(v1_file(), [&](const Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (i > 0) {
        // Fields must be declared in ascending number order. That makes declaration order, which
        // the descriptor reports, equal to the order in which serialization writes them.
        EXPECT_LT(d->field(i - 1)->number(), f->number()) << f->full_name() << " out of order";
      }
      largest = std::max(largest, f->number());
      // proto3 presence: only sub-records and oneof members know whether they are set.
      bool may_have_presence = f->type() == FieldDescriptor::TYPE_MESSAGE && !f->is_repeated();
      // real_containing_oneof passes over the synthetic oneof that proto3 creates for an
      // "optional" field. Such a field therefore isn't excused as a oneof member, and fails the
      // presence check below.
      may_have_presence = may_have_presence || f->real_containing_oneof() != nullptr;
      if (!may_have_presence) {
        EXPECT_FALSE(f->has_presence()) << f->full_name();
      }
      EXPECT_FALSE(f->has_optional_keyword()) << f->full_name();
      EXPECT_FALSE(f->has_default_value()) << f->full_name();
      switch (f->type()) {
        case FieldDescriptor::TYPE_BYTES: bytes_fields.insert(f->full_name()); break;
        // Despite its name, float_like also takes fixed-width integers, zigzag integers and
        // groups, that is, the kinds not sent as a plain varint or length-delimited. The set must
        // stay empty for the first schema. The second one is not walked here and does have a
        // float, VirtualDrive.sync_status.
        case FieldDescriptor::TYPE_FLOAT: case FieldDescriptor::TYPE_DOUBLE:
        case FieldDescriptor::TYPE_FIXED32: case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED32: case FieldDescriptor::TYPE_SFIXED64:
        case FieldDescriptor::TYPE_SINT32: case FieldDescriptor::TYPE_SINT64:
        case FieldDescriptor::TYPE_GROUP:
          float_like.insert(f->full_name());
          break;
        default: break;
      }
    }
    for (int i = 0; i < d->oneof_decl_count(); ++i) oneofs.insert(d->oneof_decl(i)->full_name());
    // Map entry types are nested messages too, one per map field, and would swamp the list. The
    // option map_entry tells them from messages declared inside another.
    if (d->containing_type() != nullptr && !d->options().map_entry()) nested.insert(d->full_name());
    EXPECT_EQ(d->extension_range_count(), 0) << d->full_name();
    // Unused numbers, such as 7 in KovexConfig, are not declared reserved, so the protobuf
    // compiler would accept a new field there. The lists in MessagesWithGaps are what notices it.
    EXPECT_EQ(d->reserved_range_count(), 0) << d->full_name();
  });
  // 2047 is the highest field number whose tag fits in two bytes. The tag is number << 3 | wire
  // type, at most 2047 * 8 + 7 = 16383, and that is the largest value two 7-bit varint groups can
  // hold. Field 2048 would need a third byte.
  EXPECT_EQ(largest, 2047);
  EXPECT_THAT(bytes_fields, testing::ElementsAre("kxapi.MDPhysicalDrive.part_table"));
  EXPECT_THAT(float_like, testing::IsEmpty());
  // Besides the map entries, only the two records of ExportedTarget are nested.
  EXPECT_THAT(nested, testing::ElementsAre("kxapi.ExportedTarget.IfaceIP", "kxapi.ExportedTarget.Subsystem"));
  EXPECT_THAT(oneofs, testing::ElementsAre("kxapi.ConfigDeleteRequest.value",
                                           "kxapi.ConfigDescribeReply.value",
                                           "kxapi.ConfigEditRequest.value"));
}

// Every map field of both schemas: number, key and value.
TEST(FieldTags, MapFields) {
  // The whole maps are compared, so the check works both ways: a map field missing from the schema
  // fails, and so does a new one that isn't listed here. A new map field in either schema needs a
  // row.
  const std::map<std::string, std::pair<int, std::string>> expected = {
      {"kxapi.CCConfig.dg_cc_error", {6, "map<uint32, bool>"}},
      {"kxapi.ControllerListReply.controllers", {1, "map<int32, kxapi.ControllerInfo>"}},
      {"kxapi.DriveGroupConfig.physical_drives_map", {8, "map<int32, string>"}},
      {"kxapi.DriveGroupConfig.virtual_drives_map", {9, "map<int32, kxapi.VirtualDriveConfig>"}},
      {"kxapi.DriveGroupInfo.attrs", {9, "map<string, string>"}},
      {"kxapi.EventInfo.event_keys", {6, "map<string, string>"}},
      {"kxapi.EventJsonEntity.messages", {3, "map<string, string>"}},
      {"kxapi.EventJsonReply.eventjson_map", {1, "map<string, kxapi.EventJsonEntity>"}},
      {"kxapi.ExportedTarget.subsystems", {6, "map<string, kxapi.ExportedTarget.Subsystem>"}},
      {"kxapi.KovexConfig.pd_map", {1, "map<string, kxapi.PhysicalDriveConfig>"}},
      {"kxapi.KovexConfig.pd_id_map", {2, "map<int32, string>"}},
      {"kxapi.KovexConfig.dg_map", {3, "map<int32, kxapi.DriveGroupConfig>"}},
      {"kxapi.KovexConfig.target_map", {4, "map<int32, kxapi.NVMeoFTarget>"}},
      {"kxapi.KovexConfig.hotspares", {5, "map<int32, kxapi.HotsparePDs>"}},
      {"kxapi.KovexConfig.pd_map_v3", {11, "map<int32, kxapi.PhysicalDriveConfig>"}},
      {"kxapi.KovexConfig.exported_map", {12, "map<int32, kxapi.ExportedTarget>"}},
      {"kxapi.LedConfig.pwr_state", {9, "map<int32, uint32>"}},
      {"kxapi.LedConfig.attn_state", {10, "map<int32, uint32>"}},
      {"kxapi.LedConfig.pattern", {13, "map<int32, kxapi.LedPairState>"}},
      {"kxapi.LedConfig.special_pattern", {16, "map<int32, kxapi.LedPatternSteps>"}},
      {"kxapi.MDConfig.pd_map", {1, "map<uint32, kxapi.MDPhysicalDrive>"}},
      {"kxapi.MDConfig.dg_map", {2, "map<uint32, kxapi.MDDriveGroup>"}},
      {"kxapi.MDDriveGroup.pds", {3, "map<int32, string>"}},
      {"kxapi.MDDriveGroup.vds", {4, "map<int32, kxapi.MDVirtualDrive>"}},
      {"kxapi.MDPhysicalDrive.md_part_map", {8, "map<string, uint32>"}},
      {"kxapi.PhysicalDriveInfo.attrs", {10, "map<string, string>"}},
      {"kxapi.SedConfig.key_map", {1, "map<string, kxapi.SedKey>"}},
      {"kxapi.SedKey.range_key", {1, "map<uint32, string>"}},
      {"kxapiv2.ConsistencyCheck.cur_tasks", {2, "map<uint32, kxapiv2.ConsistencyCheckTaskInfo>"}},
      {"kxapiv2.DriveGroup.attrs", {10, "map<string, string>"}},
      {"kxapiv2.RemoteTarget.nqn_ns_wwids", {7, "map<string, kxapi.NqnNamespace>"}},
  };
  std::map<std::string, std::pair<int, std::string>> found;
  for (const FileDescriptor* file : {v1_file(), v2_file()}) {
    for_each_message(file, [&](const Descriptor* d) {
      for (int i = 0; i < d->field_count(); ++i) {
        if (d->field(i)->is_map()) found[d->field(i)->full_name()] = {d->field(i)->number(), type_of(d->field(i))};
      }
    });
  }
  EXPECT_EQ(found, expected);
  // The entry classes are named after the record and the field.
  EXPECT_EQ(kxapi::KovexConfig_PdMapEntry_DoNotUse().GetDescriptor()->full_name(), "kxapi.KovexConfig.PdMapEntry");
  // Entry names are built from the field name in camel case plus "Entry", so pd_map_v3 becomes
  // PdMapV3Entry. The UTF-8 tests below depend on this, since protobuf's log names a bad key or
  // value by its entry type.
  EXPECT_EQ(kxapi::KovexConfig_PdMapV3Entry_DoNotUse().GetDescriptor()->full_name(),
            "kxapi.KovexConfig.PdMapV3Entry");
  EXPECT_EQ(kxapi::EventJsonReply_EventjsonMapEntry_DoNotUse().GetDescriptor()->full_name(),
            "kxapi.EventJsonReply.EventjsonMapEntry");
}

// Fields whose number or type is easy to get wrong: large numbers, numbers
// after a gap, signedness that differs between related messages, and the
// types the second schema borrows from the first.
TEST(FieldTags, NumbersAndTypes) {
  // One expectation: the full field name, its number, and its type in the notation that type_of
  // produces. The type text must match that notation exactly, including "repeated " and the
  // package of a message or enumeration.
  struct Row {
    const char* field;
    int number;
    const char* type;
  };
  // Signedness changes the bytes, not just the C++ type. A negative int32 is extended to 64 bits
  // and takes ten bytes as a varint, while the same 32 bits in a uint32 take five.
  // PhysicalDriveCreateRequest.pd_ids is int32 and PhysicalDriveDeleteRequest.pd_ids is uint32, so
  // the two can't be treated alike.
  const Row rows[] = {
      {"kxapi.NVMeDrive.binded", 9, "bool"},
      {"kxapi.NVMeDrive.numa_node", 2047, "int32"},
      {"kxapi.SCSIDrive.binded", 6, "bool"},
      {"kxapi.PhysicalDriveAbstract.pd_id", 2, "uint32"},
      {"kxapi.PhysicalDriveAbstract.serial", 2045, "string"},
      {"kxapi.PhysicalDriveAbstract.numa_node", 2046, "int32"},
      {"kxapi.PhysicalDriveAbstract.uuid", 2047, "uint64"},
      {"kxapi.PhysicalDriveInfo.pd_id", 2, "int32"},
      {"kxapi.PhysicalDriveInfo.uuid", 21, "uint64"},
      {"kxapi.PhysicalDriveInfo.serial", 32, "string"},
      {"kxapi.PhysicalDriveInfo.smart_log", 2046, "kxapi.NVMeSMARTLog"},
      {"kxapi.PhysicalDriveInfo.numa_node", 2047, "int32"},
      {"kxapi.NVMeSMARTLog.endurance_group_critical_warning_summary", 6, "uint32"},
      {"kxapi.NVMeSMARTLog.number_of_error_log_entries_high", 26, "uint64"},
      {"kxapi.NVMeSMARTLog.warning_composite_temperature_time", 27, "uint32"},
      {"kxapi.NVMeSMARTLog.thermal_temperature_2_total_time", 32, "uint32"},
      {"kxapi.PhysicalDriveCreateResult.code", 3, "int32"},
      {"kxapi.PhysicalDriveCreateResult.pd_uuid", 6, "uint64"},
      {"kxapi.FailedIDStatus.code", 2, "uint32"},
      {"kxapi.ControllerInfo.sn", 5, "string"},
      {"kxapi.ControllerInfo.numa_node", 9, "int32"},
      {"kxapi.ControllerInfo.prefer_dg_ids", 11, "repeated int32"},
      {"kxapi.ControllerInfo.gpu_uuid", 14, "string"},
      {"kxapi.GdevStatus.throttle_reasons", 3, "repeated kxapi.ThrottleReason"},
      {"kxapi.GdevStatus.pcie_link", 8, "kxapi.PCIeLink"},
      {"kxapi.KovexConfig.led_conf", 6, "kxapi.LedConfig"},
      {"kxapi.KovexConfig.config_ver", 8, "uint32"},
      {"kxapi.KovexConfig.sed_conf", 9, "kxapi.SedConfig"},
      {"kxapi.KovexConfig.config_epoch", 10, "uint64"},
      {"kxapi.KovexConfig.cc_conf", 13, "kxapi.CCConfig"},
      {"kxapi.KovexConfig.uuid_low", 14, "uint64"},
      {"kxapi.KovexConfig.uuid_high", 15, "uint64"},
      {"kxapi.KovexConfig.kovex_ver", 16, "uint64"},
      {"kxapi.PhysicalDriveConfig.sed_key", 8, "string"},
      {"kxapi.PhysicalDriveConfig.backup_slot_domain", 11, "uint32"},
      {"kxapi.PhysicalDriveConfig.uuid", 13, "uint64"},
      {"kxapi.DriveGroupConfig.rebuild_speed", 11, "kxapi.RebuildSpeed"},
      {"kxapi.DriveGroupConfig.init_type", 13, "kxapi.DriveGroupInitType"},
      {"kxapi.DriveGroupConfig.uuid", 29, "uint64"},
      {"kxapi.VirtualDriveConfig.vender", 5, "string"},
      {"kxapi.VirtualDriveConfig.state", 11, "kxapi.DriveGroupState"},
      {"kxapi.VirtualDriveConfig.cache_dg_vd_id", 14, "int32"},
      {"kxapi.VirtualDriveConfig.uuid", 19, "uint64"},
      {"kxapi.ExportedTarget.iface_ip", 2, "kxapi.ExportedTarget.IfaceIP"},
      {"kxapi.ExportedTarget.Subsystem.dev_path", 5, "string"},
      {"kxapi.NVMeoFTarget.uuid", 6, "uint64"},
      {"kxapi.DriveGroupInfo.sync_cur_pos", 10, "uint64"},
      {"kxapi.DriveGroupInfo.uuid", 29, "uint64"},
      {"kxapi.DriveGroupInfo.is_rescue_mode_enabled", 36, "bool"},
      {"kxapi.DriveGroupInfo.is_readonly_mode_enabled", 43, "bool"},
      {"kxapi.DriveGroupAbstract.sync_cur_pos", 9, "uint64"},
      {"kxapi.DriveGroupAbstract.uuid", 17, "uint64"},
      {"kxapi.VirtualDriveInfo.vender", 5, "string"},
      {"kxapi.VirtualDriveInfo.exported_targets", 13, "repeated kxapi.ExportedTarget"},
      {"kxapi.VirtualDriveInfo.uuid", 17, "uint64"},
      {"kxapi.VirtualDriveAbstract.uuid", 10, "uint64"},
      {"kxapi.MDPhysicalDrive.slot_id", 5, "string"},
      {"kxapi.LedConfig.led_domain", 15, "repeated uint32"},
      {"kxapi.LedConfig.reset_pattern_before_set", 19, "string"},
      {"kxapi.CCConfig.base_epoch", 2, "uint64"},
      {"kxapi.CCTask.started_epoch", 2, "int64"},
      {"kxapi.CCSubTask.dg_uuid", 10, "uint64"},
      {"kxapi.ServiceStatusReply.controller_available", 3, "bool"},
      {"kxapi.PhysicalDriveCreateRequest.pd_ids", 4, "repeated int32"},
      {"kxapi.PhysicalDriveCreateRequest.uuid", 2046, "uint64"},
      {"kxapi.PhysicalDriveCreateRequest.no_metadata", 2047, "bool"},
      {"kxapi.PhysicalDriveDeleteRequest.pd_ids", 1, "repeated uint32"},
      {"kxapi.DriveGroupCreateRequest.pd_ids", 2, "repeated uint32"},
      {"kxapi.DriveGroupCreateRequest.init_type", 8, "kxapi.DriveGroupInitType"},
      {"kxapi.DriveGroupListRequest.dg_ids", 1, "repeated int32"},
      {"kxapi.VirtualDriveDescribeRequest.vd_id", 1, "int32"},
      {"kxapi.VirtualDriveDescribeRequest.dg_id", 2, "int32"},
      {"kxapi.VirtualDriveListIDRequest.dg_id", 1, "uint32"},
      {"kxapi.VirtualDriveDeleteRequest.dg_id", 1, "uint32"},
      {"kxapi.NVMeoFTargetDescribeReply.targets", 1, "repeated kxapi.ExportedTarget"},
      {"kxapi.RemoteTargetDisconnectRequest.target_ids", 1, "repeated uint32"},
      {"kxapi.ConfigEditRequest.sed_conf", 3, "kxapi.SedConfig"},
      {"kxapi.ConfigDescribeReply.led_conf", 1, "kxapi.LedConfig"},
      {"kxapi.ConfigDeleteRequest.sed_req", 2, "kxapi.SedDeleteRequest"},
      {"kxapi.EventDeleteRequest.epoch", 1, "int64"},
      {"kxapi.EventDeleteRequest.entries", 2, "int32"},
      {"kxapi.CCDescribeReply.schedule_base_epoch", 2, "int64"},
      {"kxapi.CCDescribeReply.next_schedule_epoch", 5, "int64"},
      {"kxapi.ControllerDescribeRequest.ctlr_id", 1, "int32"},
      {"kxapiv2.ManagedResourcesInfo.cc_info", 8, "kxapiv2.ConsistencyCheck"},
      {"kxapiv2.PhysicalDrive.state", 7, "kxapi.PhysicalDriveState"},
      {"kxapiv2.PhysicalDrive.type", 8, "kxapi.PhysicalDriveType"},
      {"kxapiv2.PhysicalDrive.vwc", 12, "kxapi.EnableStatus"},
      {"kxapiv2.PhysicalDrive.dg_state", 19, "kxapi.DriveGroupState"},
      {"kxapiv2.PhysicalDrive.hotspares", 24, "repeated uint64"},
      {"kxapiv2.PhysicalDrive.lba_shift", 26, "int32"},
      {"kxapiv2.PhysicalDrive.sed_state", 33, "kxapiv2.SedState"},
      {"kxapiv2.PhysicalDrive.protocol", 36, "string"},
      {"kxapiv2.ControllerInfo.numa_node", 7, "int32"},
      {"kxapiv2.ControllerInfo.state", 8, "kxapi.ControllerState"},
      {"kxapiv2.ControllerInfo.pcie_link", 14, "kxapi.PCIeLink"},
      {"kxapiv2.ControllerInfo.location_ordinal_value", 18, "uint32"},
      {"kxapiv2.DriveGroup.mode", 3, "kxapi.DriveGroupMode"},
      {"kxapiv2.DriveGroup.pd_uuids", 8, "repeated uint64"},
      {"kxapiv2.DriveGroup.journal_mode", 33, "kxapi.DriveGroupJournalMode"},
      {"kxapiv2.DriveGroup.init_type", 45, "kxapi.DriveGroupInitType"},
      {"kxapiv2.VirtualDrive.block_num", 6, "uint64"},
      {"kxapiv2.VirtualDrive.vd_state", 9, "kxapi.DriveGroupState"},
      {"kxapiv2.VirtualDrive.cache_state", 10, "kxapi.StripeCacheState"},
      {"kxapiv2.VirtualDrive.sync_status", 15, "float"},
      {"kxapiv2.ConsistencyCheckSetting.schedule_mode", 1, "kxapi.CCScheduleMode"},
      {"kxapiv2.ConsistencyCheckSetting.excluded_dg_uuids", 6, "repeated uint64"},
      {"kxapiv2.ConsistencyCheckTaskInfo.policy", 7, "kxapi.CCPolicy"},
      {"kxapiv2.ConsistencyCheckTaskInfo.cur_idx", 8, "int32"},
      {"kxapiv2.ConsistencyCheckSubTask.dg_id", 1, "uint32"},
      {"kxapiv2.ConsistencyCheckSubTask.nr_ic_errors", 9, "uint32"},
  };
  for (const Row& row : rows) {
    const FieldDescriptor* f = find_field(row.field);
    // A missing field ends the test here, because the following lines use the pointer. A wrong
    // number or type only records a failure, and the remaining rows are still checked.
    ASSERT_NE(f, nullptr) << row.field;
    EXPECT_EQ(f->number(), row.number) << row.field;
    EXPECT_EQ(type_of(f), row.type) << row.field;
  }
}

// The complete numbering of the messages whose numbers have gaps.
TEST(FieldTags, MessagesWithGaps) {
  // Each list must equal the message's complete numbering. Adding a field in a gap, for example 7
  // in KovexConfig or 25 in kxapiv2.PhysicalDrive, fails just as removing one does. The lists
  // follow declaration order, so for messages of the second schema they also pin that order, which
  // FirstSchemaKeepsItsRecordRules does not look at.
  const std::map<std::string, std::vector<int>> expected = {
      {"kxapi.KovexConfig", {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"kxapi.PhysicalDriveConfig", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13}},
      {"kxapi.DriveGroupConfig", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 29}},
      {"kxapi.VirtualDriveConfig", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 19}},
      {"kxapi.NVMeDrive", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 2047}},
      {"kxapi.PhysicalDriveAbstract", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 2045, 2046, 2047}},
      {"kxapi.PhysicalDriveInfo", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 21, 32, 2046, 2047}},
      {"kxapi.ControllerInfo", {1, 2, 3, 5, 9, 10, 11, 12, 14, 15}},
      {"kxapi.DriveGroupInfo", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 29, 36, 43}},
      {"kxapi.DriveGroupAbstract", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 17}},
      {"kxapi.VirtualDriveInfo", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 17}},
      {"kxapi.VirtualDriveAbstract", {1, 2, 3, 4, 5, 6, 7, 10}},
      {"kxapi.LedConfig", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 19}},
      {"kxapi.CCSubTask", {1, 2, 3, 4, 5, 6, 7, 10}},
      {"kxapi.ServiceStatusReply", {1, 3, 4}},
      {"kxapi.NVMeDriveListReply", {2}},
      {"kxapi.SCSIDriveListReply", {2}},
      {"kxapi.PhysicalDriveCreateRequest", {1, 2, 3, 4, 5, 2046, 2047}},
      {"kxapi.PhysicalDriveListReply", {2}},
      {"kxapi.PhysicalDriveDescribeReply", {2}},
      {"kxapi.DriveGroupCreateRequest", {1, 2, 3, 4, 5, 8}},
      {"kxapi.DriveGroupCreateReply", {2, 3}},
      {"kxapi.DriveGroupListReply", {2}},
      {"kxapi.DriveGroupDescribeReply", {2}},
      {"kxapi.VirtualDriveCreateReply", {2, 3}},
      {"kxapi.VirtualDriveListReply", {2, 3}},
      {"kxapi.VirtualDriveDescribeReply", {2}},
      {"kxapi.RemoteTargetConnectReply", {2}},
      {"kxapi.RemoteTargetDisconnectReply", {2}},
      {"kxapi.RemoteTargetListReply", {2}},
      {"kxapiv2.ManagedResourcesInfo", {1, 2, 3, 4, 5, 6, 8}},
      {"kxapiv2.PhysicalDrive", {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                                 19, 20, 21, 22, 23, 24, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36}},
      {"kxapiv2.ControllerInfo", {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18}},
      {"kxapiv2.VirtualDrive", {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
  };
  for (const auto& [name, numbers] : expected) {
    const Descriptor* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr) << name;
    std::vector<int> found;
    for (int i = 0; i < d->field_count(); ++i) found.push_back(d->field(i)->number());
    EXPECT_EQ(found, numbers) << name;
  }
  // Only counted, as nothing is skipped here: init_type has number 45 according to
  // NumbersAndTypes, and 45 fields fill 1 to 45.
  EXPECT_EQ(kxapiv2::DriveGroup::descriptor()->field_count(), 45);
}

// Every enumeration of both schemas, values in declaration order.
TEST(Enumerations, ValuesInDeclarationOrder) {
  // Values are joined as NAME=number with single blanks, in the order of declaration rather than
  // of number. In DriveGroupFlag, for instance, 65536 stands before 32768, and sorting the text
  // would break the match. The string literals are glued together by the compiler, so a line that
  // continues must keep the blank at its end.
  const std::map<std::string, std::string> expected = {
      {"kxapi.PhysicalDriveState",
       "PDS_UNKNOWN=0 PDS_ONLINE=1 PDS_HOTSPARE=2 PDS_FAILED=3 PDS_OFFLINE=4 PDS_REBUILD=5 PDS_MISSING=6 "
       "PDS_UNCONFIGURED_GOOD=7 PDS_UNCONFIGURED_BAD=8"},
      {"kxapi.PhysicalDriveFlag",
       "PDF_ZERO=0 PDF_USED=1 PDF_ERROR=2 PDF_DISABLED=4 PDF_DEGRADED=8 PDF_VWC_OFF=16 PDF_HOTSPARE=32 "
       "PDF_LOCATING=64 PDF_DIRTY=128 PDF_DBLFWD=256 PDF_NO_METADATA=1073741824"},
      {"kxapi.PhysicalDriveType",
       "PDT_UNKNOWN=0 PDT_NVME_PCI=1 PDT_NVME_FABRIC=2 PDT_SCSI=3 PDT_FAKE=4 PDT_GENERIC_BLK=5 "
       "PDT_NVME_FABRIC_NS=6"},
      {"kxapi.PhysicalDriveMarker", "PDM_UNKNOWN=0 PDM_OFFLINE=1 PDM_ONLINE=2 PDM_BAD=3 PDM_GOOD=4"},
      {"kxapi.DriveGroupMode", "DGM_UNKNOWN=0 DGM_RAID0=1 DGM_RAID1=2 DGM_RAID10=3 DGM_RAID5=4 DGM_RAID6=5"},
      {"kxapi.DriveGroupState",
       "DGS_UNKNOWN=0 DGS_OFFLINE=1 DGS_OPTIMAL=2 DGS_DEGRADED=3 DGS_PARTIALLY_DEGRADED=4 DGS_RECOVERY=5 "
       "DGS_FAILED=6 DGS_INIT=7 DGS_RESYNC=8 DGS_RESCUE=9"},
      {"kxapi.DriveGroupFlag",
       "DGF_ZERO=0 DGF_INCONSISTENT=1 DGF_INIT=2 DGF_RESYNC=4 DGF_DIRTY=8 DGF_RESCUE=16 DGF_ZERO_INIT=32 "
       "DGF_SKIP_HEAD_STRIPE=65536 DGF_READONLY=32768"},
      {"kxapi.RebuildSpeed", "RBS_PLACE_HOLDER=0 RBS_LOW=1 RBS_NORMAL=4 RBS_HIGH=16"},
      {"kxapi.DriveGroupInitType", "DGIT_DEFAULT=0 DGIT_BACKGROUND=1 DGIT_FOREGROUND=2 DGIT_FORCE_CLEAN=3"},
      {"kxapi.VirtualDriveFlag", "VDF_ZERO=0 VDF_DISABLED=1"},
      {"kxapi.LedType", "LT_PWR=0 LT_ATTN=1 LT_UNKNOWN=2"},
      {"kxapi.LedState", "LS_OFF=0 LS_ON=1 LS_BLINK=2"},
      {"kxapi.LedPattern",
       "LP_NORMAL=0 LP_FAILURE=1 LP_REBUILD=2 LP_LOCATE=3 LP_HOTSPARE=4 LP_NONE=5 LP_MISSING=6"},
      {"kxapi.ControllerState", "CTS_INIT=0 CTS_ONLINE=1 CTS_OFFLINE=2 CTS_MISSING=3 CTS_FAILED=4"},
      {"kxapi.ThrottleReason",
       "GDEV_THROTTLE_NONE=0 GDEV_THROTTLE_APPLICATION_CLOCK_SETTING=1 GDEV_THROTTLE_DISPLAY_CLOCK_SETTING=2 "
       "GDEV_THROTTLE_GPU_IDLE=3 GDEV_THROTTLE_HW_POWER_BRAKE_SLOWDOWN=4 GDEV_THROTTLE_HW_SLOWDOWN=5 "
       "GDEV_THROTTLE_HW_THERMAL_SLOWDOWN=6 GDEV_THROTTLE_SW_POWER_CAP=7 GDEV_THROTTLE_SW_THERMAL_SLOWDOWN=8 "
       "GDEV_THROTTLE_SYNC_BOOST=9"},
      {"kxapi.ConfigType", "CT_LED=0 CT_SED=1 CT_KOVEX=2"},
      {"kxapi.EventSeverity", "EVS_ALL=0 EVS_INFO=10 EVS_WARN=20 EVS_ERROR=30 EVS_CRITICAL=40 EVS_FATAL=50"},
      {"kxapi.CCScheduleMode",
       "CCS_OFF=0 CCS_CONTINUOUSLY=1 CCS_HOURLY=2 CCS_DAILY=3 CCS_WEEKLY=4 CCS_MONTHLY=5"},
      {"kxapi.CCPolicy", "CCP_NONE=0 CCP_STOP_ON_ERROR=1 CCP_AUTO_FIX=2"},
      {"kxapi.CCEvent", "CCE_NONE=0 CCE_FOUND_INCONSISTENT=1 CCE_FORCE_RESYNCED=2 CCE_REPAIRED=3"},
      {"kxapi.EnableStatus", "ES_DISABLED=0 ES_ENABLED=1 ES_UNKNOWN=2"},
      {"kxapi.DriveGroupJournalMode", "DGJ_ALWAYS_OFF=0 DGJ_DEGRADE_ONLY=1 DGJ_ALWAYS_ON=2 DGJ_UNKNOWN=3"},
      {"kxapi.StripeCacheState",
       "SCS_NOCACHE=0 SCS_NA=1 SCS_SUSPEND=2 SCS_RESUME=3 SCS_CLEAN=4 SCS_OFFLINE=5 SCS_PURGE=6 SCS_ACTIVE=7 "
       "SCS_RESCUE=8 SCS_FAILED=9"},
      {"kxapiv2.ResourceType",
       "KOVEX_PD=0 KOVEX_DG=1 KOVEX_VD=2 KOVEX_CX=3 KOVEX_ET=4 KOVEX_RT=5 KOVEX_ND=6 KOVEX_SD=7 KOVEX_CC=8 "
       "SERVICE_STATUS=10"},
      {"kxapiv2.SedState", "SED_NOTSUP=0 SED_UNLOCKED=1 SED_LOCKED=2 SED_UNKNOWN=3"},
  };
  std::map<std::string, std::string> found;
  for (const FileDescriptor* file : {v1_file(), v2_file()}) {
    // Goes through the enumerations declared at the top of each file. One nested in a message
    // would not be seen here, but dump_message prints those, so SchemaDump would notice it.
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const EnumDescriptor* e = file->enum_type(i);
      std::string values;
      for (int j = 0; j < e->value_count(); ++j) {
        if (j) values += ' ';
        values += e->value(j)->name() + "=" + std::to_string(e->value(j)->number());
      }
      found[e->full_name()] = values;
    }
  }
  EXPECT_EQ(found, expected);
}

// ---------------------------------------------------------------------------
// Golden encodings. Each expected string is derived by hand from the field
// numbers and wire types; a mismatch means the schema moved a field.

TEST(Golden, EmptyConfigurationIsZeroBytes) {
  // Proto3 leaves out singular fields that hold their default, so an untouched record has nothing
  // to write. In the other direction, zero bytes are valid input and give a default record, so an
  // empty file can't be told from an empty configuration by parsing alone.
  kxapi::KovexConfig config;
  EXPECT_EQ(config.SerializeAsString(), "");
  kxapi::KovexConfig parsed;
  ASSERT_TRUE(parsed.ParseFromString(""));
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, config));
  EXPECT_FALSE(parsed.has_led_conf());

  // A map entry always carries key and value, even when both are defaults.
  (*config.mutable_pd_id_map())[0] = "";
  EXPECT_EQ(hex(config.SerializeAsString()), "12 04 08 00 12 00");
}

// Sets every top-level field of KovexConfig for the golden test below. Each map gets exactly one
// entry, so plain SerializeAsString has no choice of order and the bytes are stable without
// deterministic mode. Keys 0 and -1 are among them to cover a default key and a negative one. A
// second entry in any map would make the byte comparison depend on hash order.
kxapi::KovexConfig fully_populated_config() {
  kxapi::KovexConfig c;
  (*c.mutable_pd_map())["g"].set_pd_id(1);
  (*c.mutable_pd_id_map())[1] = "g";
  auto& dg = (*c.mutable_dg_map())[0];
  dg.set_mode(kxapi::DGM_RAID5);
  // The bits add up to 65536 + 2 = 65538, which needs three varint bytes: 82 for the low seven
  // bits with the continue bit set, 80 for seven zero bits, and 04 for the rest.
  dg.set_flags(kxapi::DGF_SKIP_HEAD_STRIPE | kxapi::DGF_INIT);
  (*c.mutable_target_map())[5].set_target_id(5);
  (*c.mutable_hotspares())[-1].add_pd_guids("g");
  c.mutable_led_conf()->set_auto_import(true);
  c.set_config_ver(4);
  (*(*c.mutable_sed_conf()->mutable_key_map())["g"].mutable_range_key())[0] = "k";
  c.set_config_epoch(300);
  auto& pd = (*c.mutable_pd_map_v3())[3];
  pd.set_pd_id(3);
  pd.set_dg_id(-1);
  (*c.mutable_exported_map())[1].set_port_id(1);
  c.mutable_cc_conf()->set_policy(kxapi::CCP_STOP_ON_ERROR);
  c.set_uuid_low(1);
  c.set_uuid_high(2);
  // The parts of the version sit at bits 40, 32 and 16, with the build number lowest, so versions
  // compare in the right order as plain integers as long as no part overflows its place.
  c.set_kovex_ver((1ull << 40) | (2ull << 32) | (5ull << 16) | 85);  // 1.2.5-85
  return c;
}

TEST(Golden, FullyPopulatedConfiguration) {
  // A tag is number << 3 | wire type, so 0a is field 1 with a length and 40 is field 8 as a
  // varint. A length counts the bytes after it: in hotspares, 10 hex is 16, made of the key tag
  // (1), the ten bytes of -1 and the five bytes of the value. Field 16 is the first whose tag
  // needs two bytes, since 16 << 3 is 128, written 80 01.
  const std::string expected = unhex(
      "0a 07 0a 01 67 12 02 08 01"                                // 1 pd_map {"g": {pd_id 1}}
      "12 05 08 01 12 01 67"                                      // 2 pd_id_map {1: "g"}
      "1a 0a 08 00 12 06 18 04 38 82 80 04"                       // 3 dg_map {0: {mode 4, flags 65538}}
      "22 06 08 05 12 02 08 05"                                   // 4 target_map {5: {target_id 5}}
      "2a 10 08 ff ff ff ff ff ff ff ff ff 01 12 03 0a 01 67"     // 5 hotspares {-1: ["g"]}
      "32 02 08 01"                                               // 6 led_conf {auto_import}
      "40 04"                                                     // 8 config_ver 4
      "4a 0e 0a 0c 0a 01 67 12 07 0a 05 08 00 12 01 6b"          // 9 sed_conf {"g": {0: "k"}}
      "50 ac 02"                                                  // 10 config_epoch 300
      "5a 11 08 03 12 0d 08 03 10 ff ff ff ff ff ff ff ff ff 01"  // 11 pd_map_v3 {3: {3, dg -1}}
      "62 06 08 01 12 02 08 01"                                   // 12 exported_map {1: {port_id 1}}
      "6a 02 18 01"                                               // 13 cc_conf {policy 1}
      "70 01"                                                     // 14 uuid_low 1
      "78 02"                                                     // 15 uuid_high 2
      "80 01 d5 80 94 80 a0 20");                                 // 16 kovex_ver 1.2.5-85
  const kxapi::KovexConfig config = fully_populated_config();
  // Both sides go through hex so that a mismatch prints as readable byte pairs.
  EXPECT_EQ(hex(config.SerializeAsString()), hex(expected));
  EXPECT_EQ(config.ByteSizeLong(), expected.size());

  kxapi::KovexConfig parsed;
  // Parses the hand-made bytes, not the output of the line above, so reading is checked on its
  // own: a mistake made alike in writing and reading would not cancel out.
  ASSERT_TRUE(parsed.ParseFromString(expected));
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, config));
  EXPECT_EQ(parsed.pd_map_v3().at(3).dg_id(), -1);
  EXPECT_EQ(parsed.hotspares().at(-1).pd_guids(0), "g");
}

// One row of the table test. The message is held through the base class, so a single loop can
// serialize, parse and compare records of different types. The expected text is hex in the form
// unhex reads.
struct GoldenCase {
  const char* what;
  std::shared_ptr<Message> message;
  const char* expected;
};

// Makes an M, lets fill set its fields and wraps it as a row. M can't be deduced from the
// arguments, so the caller names it, while the type of the lambda is deduced; that is why the
// lambdas can take auto& and still reach the generated setters.
template <class M, class Fill>
GoldenCase golden(const char* what, Fill fill, const char* expected) {
  auto message = std::make_shared<M>();
  fill(*message);
  return {what, message, expected};
}

TEST(Golden, RecordsRequestsAndReplies) {
  const GoldenCase cases[] = {
      golden<kxapi::PhysicalDriveAbstract>("two-byte tags of a drive summary", [](auto& r) {
        // Field 2045 with a length gives the tag 2045 * 8 + 2 = 16362. Its low seven bits are 6a,
        // written ea with the continue bit, and 127 remains, which is 7f. Fields 2046 and 2047 as
        // varints give f0 7f and f8 7f in the same way.
        r.set_serial("N/A");
        r.set_numa_node(-1);
        r.set_uuid(1);
      }, "ea 7f 03 4e 2f 41 f0 7f ff ff ff ff ff ff ff ff ff 01 f8 7f 01"),
      golden<kxapi::PhysicalDriveInfo>("drive description with an empty SMART log", [](auto& r) {
        r.set_uuid(1);
        r.set_serial("s");
        // Calling the mutable accessor is enough to make the sub-record present, with no field set
        // inside. It then costs its tag and a length of zero, f2 7f 00, and a reader can tell it
        // from an absent one.
        r.mutable_smart_log();
      }, "a8 01 01 82 02 01 73 f2 7f 00"),
      golden<kxapi::DriveGroupInfo>("drive group 0 with members 5, 2 and both mode flags", [](auto& r) {
        // The two ids share one tag and keep the order in which they were added: 3a 02 05 02. The
        // group's own number is left at 0 and so does not appear. The flags have numbers 36 and
        // 43, whose tags are a0 02 and d8 02.
        r.add_pd_ids(5);
        r.add_pd_ids(2);
        r.set_rebuilding_dg_id(-1);
        r.set_is_rescue_mode_enabled(true);
        r.set_is_readonly_mode_enabled(true);
      }, "3a 02 05 02 60 ff ff ff ff ff ff ff ff ff 01 a0 02 01 d8 02 01"),
      golden<kxapi::GdevStatus>("packed throttle reasons and empty sub-records", [](auto& r) {
        r.add_throttle_reasons(kxapi::GDEV_THROTTLE_APPLICATION_CLOCK_SETTING);
        // 99 is not a declared reason. Proto3 enumerations accept any int32, so it is packed like
        // the others, as 63, and has to survive the round trip in the loop below.
        r.add_throttle_reasons(static_cast<kxapi::ThrottleReason>(99));
        r.mutable_temp_threshold();
        r.mutable_pcie_link();
      }, "1a 02 01 63 22 00 42 00"),
      golden<kxapi::ControllerInfo>("packed group lists of a controller", [](auto& r) {
        // Inside a repeated field a 0 is written, because the element count would be wrong without
        // it: 5a 02 00 01. A singular field holding 0 would have been left out.
        r.add_prefer_dg_ids(0);
        r.add_prefer_dg_ids(1);
        r.add_running_dg_ids(2);
      }, "5a 02 00 01 62 01 02"),
      golden<kxapi::PhysicalDriveCreateRequest>("physical-drive create with uuid and no_metadata", [](auto& r) {
        r.add_nvme_devs("a");
        r.add_pd_ids(-1);
        r.set_uuid(5);
        r.set_no_metadata(true);
      }, "0a 01 61 22 0a ff ff ff ff ff ff ff ff ff 01 f0 7f 05 f8 7f 01"),
      golden<kxapi::DriveGroupCreateRequest>("drive-group create: init_type under 8", [](auto& r) {
        for (unsigned id : {0u, 1u, 2u}) r.add_pd_ids(id);
        r.set_mode(kxapi::DGM_RAID5);
        // The order of the bytes follows the field numbers, not the setter calls. init_type is
        // field 8, so its tag is 40, and the unused numbers 6 and 7 before it leave no trace.
        r.set_init_type(kxapi::DGIT_FORCE_CLEAN);
      }, "12 03 00 01 02 20 04 40 03"),
      golden<kxapi::DriveGroupCreateReply>("drive-group create reply for group 0",
                                           [](auto& r) { r.set_dg_uuid(7); }, "18 07"),
      golden<kxapi::VirtualDriveDescribeRequest>("virtual-drive describe names the VD first",
                                                 [](auto& r) { r.set_vd_id(2); }, "08 02"),
      golden<kxapi::ConfigEditRequest>("oneof member holding an empty record",
                                       [](auto& r) { r.mutable_led_conf(); }, "12 00"),
      golden<kxapi::ConfigDescribeReply>("describe reply carrying guids",
                                         [](auto& r) { r.mutable_sed_reply()->add_guids("g"); }, "12 03 0a 01 67"),
      golden<kxapi::EventDeleteRequest>("event purge keeping the default count",
                                        [](auto& r) { r.set_entries(-1); }, "10 ff ff ff ff ff ff ff ff ff 01"),
      golden<kxapi::CCDescribeReply>("consistency-check reply always carries cur_task",
                                     [](auto& r) { r.mutable_cur_task(); }, "32 00"),
      golden<kxapi::Void>("Void", [](auto&) {}, ""),
      golden<kxapiv2::ResourceChangeInfo>("change notification naming drives and groups", [](auto& r) {
        // KOVEX_PD has the value 0, yet it must arrive: as an element of a packed list it is
        // written as 00, so a notice about drives alone would not turn into an empty one.
        r.add_types(kxapiv2::KOVEX_PD);
        r.add_types(kxapiv2::KOVEX_DG);
      }, "0a 02 00 01"),
      golden<kxapiv2::ManagedResourcesInfo>("resource snapshot with only cc_info",
                                            [](auto& r) { r.mutable_cc_info(); }, "42 00"),
      golden<kxapiv2::PhysicalDrive>("resource-change drive past the gap at 25", [](auto& r) {
        // Numbers above 15 need two-byte tags: 26 * 8 = 208 gives d0 01, 33 * 8 = 264 gives 88 02,
        // and 36 * 8 + 2 = 290 gives a2 02. If the gap at 25 were closed by renumbering, all three
        // would shift.
        r.set_lba_shift(12);
        r.set_sed_state(kxapiv2::SED_LOCKED);
        r.set_protocol("NVMe");
      }, "d0 01 0c 88 02 02 a2 02 04 4e 56 4d 65"),
      golden<kxapiv2::VirtualDrive>("resource-change virtual drive with a float",
                                    [](auto& r) { r.set_sync_status(0.5f); }, "7d 00 00 00 3f"),
      golden<kxapiv2::ConsistencyCheck>("consistency-check task under key 0",
                                        [](auto& r) { (*r.mutable_cur_tasks())[0].set_running(true); },
                                        "12 06 08 00 12 02 08 01"),
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = c.message->SerializeAsString();
    EXPECT_EQ(hex(bytes), hex(unhex(c.expected)));
    // New makes an empty message of the same concrete type behind the base pointer, and the
    // unique_ptr takes ownership. Writing the parsed copy again must give the same bytes, which is
    // a fair demand because no row puts more than one entry into a map.
    std::unique_ptr<Message> parsed(c.message->New());
    ASSERT_TRUE(parsed->ParseFromString(bytes));
    EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *c.message));
    EXPECT_EQ(parsed->SerializeAsString(), bytes);
  }
  // An oneof member set to an empty record keeps its case across the wire.
  kxapi::ConfigEditRequest edit;
  ASSERT_TRUE(edit.ParseFromString(unhex("12 00")));
  EXPECT_EQ(edit.value_case(), kxapi::ConfigEditRequest::kLedConf);
}

// The checked-in configuration file parses and is written back byte for byte.
TEST(Golden, ConfigurationFixtureRoundTrips) {
  // Binary mode keeps a platform from translating line ends, which would damage the data. The
  // directory comes from the macro KOVEX_PROTO_TESTDATA, which has to be a string literal or
  // something std::string can be built from.
  std::ifstream in(std::string(KOVEX_PROTO_TESTDATA) + "/kovex_conf.bin", std::ios::binary);
  ASSERT_TRUE(in) << "fixture missing";
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string bytes = buffer.str();

  kxapi::KovexConfig config;
  // Parsing must succeed before the lookups below. Several of them use at, which requires the key
  // to exist, so the size checks in between are ASSERTs as well.
  ASSERT_TRUE(config.ParseFromString(bytes));
  EXPECT_EQ(config.config_ver(), 4u);
  EXPECT_EQ(config.config_epoch(), 17u);
  EXPECT_EQ(config.kovex_ver(), (1ull << 40) | (2ull << 32) | (5ull << 16) | 85);
  ASSERT_EQ(config.pd_map_v3_size(), 3);
  EXPECT_EQ(config.pd_map_v3().at(2).dg_id(), -1);
  EXPECT_EQ(config.pd_map_v3().at(2).flags(), static_cast<uint32_t>(kxapi::PDF_HOTSPARE));
  EXPECT_TRUE(config.pd_map_v3().at(0).sed_key().empty());
  ASSERT_EQ(config.dg_map_size(), 1);
  const auto& dg = config.dg_map().at(0);
  EXPECT_EQ(dg.mode(), kxapi::DGM_RAID1);
  EXPECT_EQ(dg.sync_pos(), ~0ull);
  EXPECT_EQ(dg.virtual_drives_map().at(1).block_offset(), 1048577u);
  EXPECT_EQ(dg.virtual_drives_map().at(1).cache_dg_vd_id(), -1);
  // Ties two parts of the file together: the hot-spare list under key -1 must name the same guid
  // as drive 2, which is also the drive with dg_id -1 and the hot-spare flag.
  EXPECT_EQ(config.hotspares().at(-1).pd_guids(0), config.pd_map_v3().at(2).guid());
  EXPECT_EQ(config.led_conf().special_pattern().at(kxapi::LP_LOCATE).pattern_steps_size(), 3);
  EXPECT_TRUE(config.cc_conf().dg_cc_error().contains(0));
  // The byte comparison alone would miss a field the schema no longer knows, because unknown
  // fields are kept and written back. An empty unknown set shows that the top-level fields were
  // really understood.
  EXPECT_TRUE(config.GetReflection()->GetUnknownFields(config).empty());
  // pd_map_v3 has three entries, so plain serialization could order them differently from the
  // file. Deterministic mode sorts by key, and therefore the fixture itself must have been stored
  // with sorted keys to match.
  EXPECT_EQ(hex(serialize_deterministic(config)), hex(bytes));
}

// ---------------------------------------------------------------------------
// Record rules on the wire.

TEST(Encoding, SubRecordPresence) {
  kxapi::KovexConfig config;
  // The empty record travels as 6a 00, two bytes that say nothing but "present".
  config.mutable_cc_conf();
  kxapi::KovexConfig parsed;
  ASSERT_TRUE(parsed.ParseFromString(config.SerializeAsString()));
  EXPECT_TRUE(parsed.has_cc_conf());
  EXPECT_FALSE(parsed.has_led_conf());
  // An absent sub-record reads as the shared default instance.
  EXPECT_EQ(&parsed.led_conf(), &kxapi::LedConfig::default_instance());
  // Reading through an absent sub-record never yields null, so getters can be chained without a
  // check: cc_conf is present but empty, and its cur_task still refers to the shared default.
  // Whether something was set has to be asked with the has_ function.
  EXPECT_EQ(&parsed.cc_conf().cur_task(), &kxapi::CCTask::default_instance());
}

TEST(Encoding, RepeatedScalarsArePackedAndAcceptedEitherWay) {
  kxapi::LedConfig led;
  // 30 is field 6 as a single varint and 32 is the same field with a length. The parser takes both
  // forms, even mixed, and appends in order of arrival, giving 1, 2, 3, 4. Writing then uses one
  // packed run.
  ASSERT_TRUE(led.ParseFromString(unhex("30 01 32 02 02 03 30 04")));  // unpacked, packed, unpacked
  EXPECT_THAT(led.led_bdf(), testing::ElementsAre(1u, 2u, 3u, 4u));
  EXPECT_EQ(hex(led.SerializeAsString()), "32 04 01 02 03 04");
}

TEST(Encoding, EnumerationsAreOpen) {
  kxapi::PhysicalDriveAbstract pd;
  // 38 is field 7 as a varint and 63 is 99. The number has no name in the enumeration, but is
  // stored as it came and written back the same. Code that switches over such a value therefore
  // needs a default branch.
  ASSERT_TRUE(pd.ParseFromString(unhex("38 63")));  // state 99
  EXPECT_EQ(static_cast<int>(pd.state()), 99);
  EXPECT_EQ(hex(pd.SerializeAsString()), "38 63");

  kxapi::DriveGroupAbstract dg;
  // A negative enumeration value is sent like a negative int32, extended to 64 bits, hence the ten
  // bytes.
  ASSERT_TRUE(dg.ParseFromString(unhex("30 ff ff ff ff ff ff ff ff ff 01")));  // state -1
  EXPECT_EQ(static_cast<int>(dg.state()), -1);
}

TEST(Encoding, MapEntries) {
  kxapi::KovexConfig config;
  // Two entries under key 1: the later wins.
  ASSERT_TRUE(config.ParseFromString(unhex("1a 06 08 01 12 02 18 01 1a 06 08 01 12 02 18 02")));
  // Both entries carry key 1 (08 01); the first holds mode 1 (18 01) and the second mode 2 (18
  // 02). Mode 2 is DGM_RAID1, so the size and the mode together show that the second replaced the
  // first.
  ASSERT_EQ(config.dg_map_size(), 1);
  EXPECT_EQ(config.dg_map().at(1).mode(), kxapi::DGM_RAID1);

  // An entry without key and value is key 0 with a default record; unknown
  // fields inside an entry are dropped.
  config.Clear();
  // 1a 00 is a dg_map entry of length zero. The second entry has key 2 and an undeclared field 3
  // holding 5. On writing, 18 05 is gone and the empty value 12 00 is added, so the length is 4
  // again although the contents differ.
  ASSERT_TRUE(config.ParseFromString(unhex("1a 00 22 04 08 02 18 05")));
  ASSERT_TRUE(config.dg_map().contains(0));
  ASSERT_TRUE(config.target_map().contains(2));
  EXPECT_EQ(hex(config.SerializeAsString()), "1a 04 08 00 12 00 22 04 08 02 12 00");
}

TEST(Encoding, MergeAndCopy) {
  kxapi::DriveGroupConfig source, merged, copied;
  source.set_mode(kxapi::DGM_RAID6);
  merged.set_dg_id(3);
  copied.set_dg_id(3);
  // MergeFrom only brings over what the source has set, so dg_id keeps its 3. CopyFrom clears the
  // target first, and dg_id falls back to 0. A field holding 0 in the source therefore can't reset
  // the target through a merge.
  merged.MergeFrom(source);
  copied.CopyFrom(source);
  EXPECT_EQ(merged.dg_id(), 3);
  EXPECT_EQ(copied.dg_id(), 0);
  EXPECT_EQ(merged.mode(), kxapi::DGM_RAID6);
}

TEST(UnknownFields, SurviveParseChangeAndSerialize) {
  // Field 7 of KovexConfig is unused, field 100 is from a later schema.
  kxapi::KovexConfig config;
  // Three fields arrive: number 7 with the text "x", config_ver 4, and number 100, whose tag 100 *
  // 8 = 800 is written a0 06, with the value 7. Two of them are unknown.
  ASSERT_TRUE(config.ParseFromString(unhex("3a 01 78 40 04 a0 06 07")));
  EXPECT_EQ(config.config_ver(), 4u);
  EXPECT_EQ(config.GetReflection()->GetUnknownFields(config).field_count(), 2);

  config.set_config_epoch(1);
  // Known fields come first in order of number, and the unknown ones follow in the order they
  // arrived. Field 7 thus moves behind 8 and 10: the data survives, but the position does not.
  EXPECT_EQ(hex(config.SerializeAsString()), "40 04 50 01 3a 01 78 a0 06 07");

  kxapi::KovexConfig copy(config);
  EXPECT_EQ(copy.SerializeAsString(), config.SerializeAsString());
  kxapi::KovexConfig merged;
  merged.MergeFrom(config);
  merged.MergeFrom(config);
  // Merging appends unknown fields without looking for duplicates, so two merges of a record with
  // two of them give four. A known singular field would simply have been overwritten.
  EXPECT_EQ(merged.GetReflection()->GetUnknownFields(merged).field_count(), 4);

  config.Clear();
  EXPECT_EQ(config.SerializeAsString(), "");
}

TEST(UnknownFields, KnownNumberWithAnotherWireTypeIsKeptUnknown) {
  // config_ver (8) arriving length-delimited stays absent and is written back.
  kxapi::KovexConfig config;
  // 42 is number 8 with a length, whereas config_ver expects a varint and would come as 40. The
  // parser does not convert or fail; it treats the field as unknown, so the getter gives 0 while
  // the three bytes are kept.
  ASSERT_TRUE(config.ParseFromString(unhex("42 01 04")));
  EXPECT_EQ(config.config_ver(), 0u);
  EXPECT_EQ(hex(config.SerializeAsString()), "42 01 04");
}

TEST(UnknownFields, NestedRecordsKeepTheirsToo) {
  // A drive record inside pd_map_v3 carrying field 40 (not declared).
  const std::string bytes = unhex("5a 07 08 01 12 03 c0 02 09");
  kxapi::KovexConfig config;
  // The outer 12 03 is the value of the map entry, and c0 02 09 inside it is field 40 holding 9.
  // It belongs to the drive record rather than to the entry, and so it is kept; the test
  // MapEntries shows that one placed directly in the entry is lost.
  ASSERT_TRUE(config.ParseFromString(bytes));
  EXPECT_EQ(config.pd_map_v3().at(1).GetReflection()->GetUnknownFields(config.pd_map_v3().at(1)).field_count(),
            1);
  EXPECT_EQ(hex(config.SerializeAsString()), hex(bytes));
}

TEST(Encoding, MalformedInputIsRefused) {
  // Each text ends or breaks in a different place. In the third, the first length promises 5 bytes
  // and only 2 follow. In the last, 3c is number 7 with wire type 4, the end of a group that was
  // never opened. ParseFromString must return false for them all.
  const char* cases[] = {
      "40",           // varint missing
      "40 ff",        // truncated varint
      "0a 05 0a 01",  // length runs past the end
      "3c",           // end-group without its group
  };
  for (const char* c : cases) {
    kxapi::KovexConfig config;
    EXPECT_FALSE(config.ParseFromString(unhex(c))) << c;
  }
}

// ---------------------------------------------------------------------------
// UTF-8: every string field and string map key or value is checked under its
// full name; an ill-formed one fails the parse and is logged (and still
// written) on serialization.

TEST(Utf8, IllFormedStringsFailTheParse) {
  // The expected name is the one protobuf logs. For a map it is the key or value field of the
  // entry type, and for nested records it is the innermost field, however deep the byte sits. The
  // byte ff is used throughout because it can't occur in well-formed UTF-8.
  struct Case {
    std::unique_ptr<Message> message;
    const char* bytes;
    const char* field;
  };
  Case cases[] = {
      {std::make_unique<kxapi::NVMeDrive>(), "1a 01 ff", "kxapi.NVMeDrive.vendor"},
      {std::make_unique<kxapi::KovexConfig>(), "0a 05 0a 01 ff 12 00", "kxapi.KovexConfig.PdMapEntry.key"},
      {std::make_unique<kxapi::DriveGroupInfo>(), "4a 06 0a 01 61 12 01 ff", "kxapi.DriveGroupInfo.AttrsEntry.value"},
      {std::make_unique<kxapi::KovexConfig>(), "62 0e 08 01 12 0a 32 08 0a 01 73 12 03 0a 01 ff",
       "kxapi.ExportedTarget.Subsystem.target_name"},
      {std::make_unique<kxapi::SedKey>(), "0a 05 08 00 12 01 ff", "kxapi.SedKey.RangeKeyEntry.value"},
      {std::make_unique<kxapi::RemoteTargetConnectRequest>(), "12 01 ff",
       "kxapi.RemoteTargetConnectRequest.trans_addr"},
      {std::make_unique<kxapi::EventJsonReply>(), "0a 05 0a 01 ff 12 00",
       "kxapi.EventJsonReply.EventjsonMapEntry.key"},
      {std::make_unique<kxapiv2::PhysicalDrive>(), "2a 01 ff", "kxapiv2.PhysicalDrive.guid"},
  };
  for (Case& c : cases) {
    // Made anew in each round, so the buffer starts empty and a message from an earlier case can't
    // satisfy this one.
    ProtobufLog log;
    EXPECT_FALSE(c.message->ParseFromString(unhex(c.bytes))) << c.field;
    // The quotes are part of the search text, so a longer field name that merely contains this one
    // does not match.
    EXPECT_THAT(log.text(), testing::HasSubstr(std::string("'") + c.field + "'"));
  }
  // The one bytes field is not checked.
  kxapi::MDPhysicalDrive md;
  // part_table is field 7 of type bytes, and the same 01 ff that broke the strings above is taken
  // as it is.
  EXPECT_TRUE(md.ParseFromString(unhex("3a 01 ff")));
  EXPECT_EQ(md.part_table(), "\xff");
}

TEST(Utf8, IllFormedStringIsLoggedAndWrittenOnSerialize) {
  kxapi::NVMeDrive drive;
  drive.set_vendor("\xff");
  // Installed after the setter, so what it catches comes from serialization. Writing only logs the
  // bad text and still produces the bytes, while parsing refuses them; a record written this way
  // can't be read back.
  ProtobufLog log;
  EXPECT_EQ(hex(drive.SerializeAsString()), "1a 01 ff");
  EXPECT_THAT(log.text(), testing::HasSubstr("'kxapi.NVMeDrive.vendor'"));
}

// ---------------------------------------------------------------------------
// Services.

struct MethodRow {
  const char* name;
  const char* request;
  const char* reply;
  bool server_streaming;
};

// Compares by position, so rows have to stand in the order of declaration. The count is checked
// first, which keeps rows[i] within the vector. That ASSERT leaves only this helper, not the
// calling test, so a caller should do nothing afterwards that relies on it.
void expect_methods(const google::protobuf::ServiceDescriptor* service, const std::vector<MethodRow>& rows) {
  ASSERT_EQ(service->method_count(), static_cast<int>(rows.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(m->name(), rows[i].name);
    EXPECT_EQ(m->input_type()->full_name(), rows[i].request);
    EXPECT_EQ(m->output_type()->full_name(), rows[i].reply);
    EXPECT_FALSE(m->client_streaming());
    EXPECT_EQ(m->server_streaming(), rows[i].server_streaming);
  }
}

// ---- the whole schema against its checked-in dump ---------------------------

const char* label_of(const FieldDescriptor* f) {
  switch (f->label()) {
    case FieldDescriptor::LABEL_REPEATED: return "repeated";
    case FieldDescriptor::LABEL_REQUIRED: return "required";
    default: return "optional";
  }
}

void dump_enum(const EnumDescriptor* e, const std::string& indent, std::ostringstream& out) {
  out << indent << "enum " << e->full_name() << "\n";
  for (int i = 0; i < e->value_count(); ++i)
    out << indent << "  " << e->value(i)->name() << " = " << e->value(i)->number() << "\n";
}

// Writes a message, then its enumerations, then its nested messages one step further in. Words
// such as "oneof", "presence" and "packed" appear only when they apply, so gaining or losing such
// a trait changes the line. Changing this layout also changes the dump, and the checked-in text
// would have to be replaced with it.
void dump_message(const Descriptor* d, const std::string& indent, std::ostringstream& out) {
  out << indent << "message " << d->full_name() << (d->options().map_entry() ? " (map entry)" : "") << "\n";
  // Map entries are printed as nested messages as well, so the key and value types of a map show
  // up here although the field itself reads as a repeated message.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    out << indent << "  " << f->number() << " " << f->name() << " " << label_of(f) << " " << f->type_name();
    if (f->type() == FieldDescriptor::TYPE_MESSAGE) out << " " << f->message_type()->full_name();
    if (f->type() == FieldDescriptor::TYPE_ENUM) out << " " << f->enum_type()->full_name();
    if (f->real_containing_oneof()) out << " oneof " << f->real_containing_oneof()->name();
    if (f->has_presence()) out << " presence";
    if (f->is_packed()) out << " packed";
    out << "\n";
  }
  for (int i = 0; i < d->enum_type_count(); ++i) dump_enum(d->enum_type(i), indent + "  ", out);
  for (int i = 0; i < d->nested_type_count(); ++i) dump_message(d->nested_type(i), indent + "  ", out);
}

// Every message with every field (number, name, label, type), every
// enumeration with every value and every method of a file, in declaration
// order.
std::string dump_schema(const FileDescriptor* file) {
  std::ostringstream out;
  out << "file " << file->name() << " package " << file->package() << " syntax "
      << FileDescriptor::SyntaxName(file->syntax()) << "\n";
  for (int i = 0; i < file->dependency_count(); ++i) out << "import " << file->dependency(i)->name() << "\n";
  // Only top-level enumerations and messages are started here; dump_message goes on to the nested
  // ones. The order of the sections is part of the comparison.
  for (int i = 0; i < file->enum_type_count(); ++i) dump_enum(file->enum_type(i), "", out);
  for (int i = 0; i < file->message_type_count(); ++i) dump_message(file->message_type(i), "", out);
  for (int i = 0; i < file->service_count(); ++i) {
    const auto* service = file->service(i);
    out << "service " << service->full_name() << "\n";
    for (int m = 0; m < service->method_count(); ++m) {
      const auto* method = service->method(m);
      out << "  " << method->name() << " (" << (method->client_streaming() ? "stream " : "")
          << method->input_type()->full_name() << ") returns (" << (method->server_streaming() ? "stream " : "")
          << method->output_type()->full_name() << ")\n";
    }
  }
  return out.str();
}

// A change of the schema, however small, shows here: the dump names every
// element the wire and the generated code depend on. After a deliberate
// change, the dump the test writes on a mismatch replaces testdata/schema.txt.
TEST(SchemaDump, BothFilesMatchTheCheckedInDumpWhole) {
  // The two dumps are joined without a separator, the first schema first, and the checked-in file
  // must hold them in that order.
  const std::string actual = dump_schema(v1_file()) + dump_schema(v2_file());
  // Binary mode leaves line ends alone. The dump uses a bare "\n", so a copy of schema.txt with
  // other line ends would count as different.
  std::ifstream in(std::string(KOVEX_PROTO_TESTDATA) + "/schema.txt", std::ios::binary);
  ASSERT_TRUE(in) << "testdata/schema.txt is missing";
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (actual != expected) {
    const std::string written = ::testing::TempDir() + "schema.actual.txt";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
    // file is complete before the message below points to it. The test still goes on to EXPECT_EQ,
    // which prints the difference.
    std::ofstream(written, std::ios::binary) << actual;
    ADD_FAILURE() << "the schema differs from testdata/schema.txt; the current dump is in " << written;
  }
  EXPECT_EQ(actual, expected);
}

TEST(Services, KovexAPIMethodTable) {
  const std::vector<MethodRow> rows = {
      {"Version", "kxapi.VersionRequest", "kxapi.VersionReply", false},
      {"Ping", "kxapi.PingRequest", "kxapi.PingReply", false},
      {"ServiceStatus", "kxapi.ServiceStatusRequest", "kxapi.ServiceStatusReply", false},
      {"NVMeDriveList", "kxapi.NVMeDriveListRequest", "kxapi.NVMeDriveListReply", false},
      {"NVMeDriveListPath", "kxapi.NVMeDriveListPathRequest", "kxapi.NVMeDriveListPathReply", false},
      {"SCSIDriveList", "kxapi.SCSIDriveListRequest", "kxapi.SCSIDriveListReply", false},
      {"PhysicalDriveCreate", "kxapi.PhysicalDriveCreateRequest", "kxapi.PhysicalDriveCreateReply", false},
      {"PhysicalDriveList", "kxapi.PhysicalDriveListRequest", "kxapi.PhysicalDriveListReply", false},
      {"PhysicalDriveListID", "kxapi.PhysicalDriveListIDRequest", "kxapi.PhysicalDriveListIDReply", false},
      {"PhysicalDriveDescribe", "kxapi.PhysicalDriveDescribeRequest", "kxapi.PhysicalDriveDescribeReply", false},
      {"PhysicalDriveDelete", "kxapi.PhysicalDriveDeleteRequest", "kxapi.PhysicalDriveDeleteReply", false},
      {"PhysicalDriveReplace", "kxapi.PhysicalDriveReplaceRequest", "kxapi.PhysicalDriveReplaceReply", false},
      {"PhysicalDriveEdit", "kxapi.PhysicalDriveEditRequest", "kxapi.PhysicalDriveEditReply", false},
      {"DriveGroupCreate", "kxapi.DriveGroupCreateRequest", "kxapi.DriveGroupCreateReply", false},
      {"DriveGroupEdit", "kxapi.DriveGroupEditRequest", "kxapi.DriveGroupEditReply", false},
      {"DriveGroupList", "kxapi.DriveGroupListRequest", "kxapi.DriveGroupListReply", false},
      {"DriveGroupListID", "kxapi.DriveGroupListIDRequest", "kxapi.DriveGroupListIDReply", false},
      {"DriveGroupDescribe", "kxapi.DriveGroupDescribeRequest", "kxapi.DriveGroupDescribeReply", false},
      {"DriveGroupDelete", "kxapi.DriveGroupDeleteRequest", "kxapi.DriveGroupDeleteReply", false},
      {"VirtualDriveCreate", "kxapi.VirtualDriveCreateRequest", "kxapi.VirtualDriveCreateReply", false},
      {"VirtualDriveEdit", "kxapi.VirtualDriveEditRequest", "kxapi.VirtualDriveEditReply", false},
      {"VirtualDriveList", "kxapi.VirtualDriveListRequest", "kxapi.VirtualDriveListReply", false},
      {"VirtualDriveListID", "kxapi.VirtualDriveListIDRequest", "kxapi.VirtualDriveListIDReply", false},
      {"VirtualDriveDescribe", "kxapi.VirtualDriveDescribeRequest", "kxapi.VirtualDriveDescribeReply", false},
      {"VirtualDriveDelete", "kxapi.VirtualDriveDeleteRequest", "kxapi.VirtualDriveDeleteReply", false},
      {"NVMeoFTargetCreate", "kxapi.NVMeoFTargetCreateRequest", "kxapi.NVMeoFTargetCreateReply", false},
      {"NVMeoFTargetDelete", "kxapi.NVMeoFTargetDeleteRequest", "kxapi.NVMeoFTargetDeleteReply", false},
      {"RemoteTargetConnect", "kxapi.RemoteTargetConnectRequest", "kxapi.RemoteTargetConnectReply", false},
      {"RemoteTargetDisconnect", "kxapi.RemoteTargetDisconnectRequest", "kxapi.RemoteTargetDisconnectReply",
       false},
      {"RemoteTargetList", "kxapi.RemoteTargetListRequest", "kxapi.RemoteTargetListReply", false},
      {"NVMeoFTargetExport", "kxapi.NVMeoFTargetExportRequest", "kxapi.NVMeoFTargetExportReply", false},
      {"NVMeoFTargetUnexport", "kxapi.NVMeoFTargetUnexportRequest", "kxapi.NVMeoFTargetUnexportReply", false},
      {"NVMeoFTargetList", "kxapi.NVMeoFTargetListRequest", "kxapi.NVMeoFTargetListReply", false},
      {"NVMeoFTargetDescribe", "kxapi.NVMeoFTargetDescribeRequest", "kxapi.NVMeoFTargetDescribeReply", false},
      {"ConfigEdit", "kxapi.ConfigEditRequest", "kxapi.ConfigEditReply", false},
      {"ConfigDescribe", "kxapi.ConfigDescribeRequest", "kxapi.ConfigDescribeReply", false},
      {"ConfigDelete", "kxapi.ConfigDeleteRequest", "kxapi.ConfigDeleteReply", false},
      {"EventList", "kxapi.EventListRequest", "kxapi.EventListReply", false},
      {"EventDelete", "kxapi.EventDeleteRequest", "kxapi.Void", false},
      {"EventJson", "kxapi.EventJsonRequest", "kxapi.EventJsonReply", false},
      {"CCSetScheduleMode", "kxapi.CCSetScheduleModeRequest", "kxapi.Void", false},
      {"CCSetPolicy", "kxapi.CCSetPolicyRequest", "kxapi.Void", false},
      {"CCSetExcludedDGs", "kxapi.CCSetExcludedDGsRequest", "kxapi.Void", false},
      {"CCDescribe", "kxapi.Void", "kxapi.CCDescribeReply", false},
      {"CCStartManualTask", "kxapi.CCStartManualTaskRequest", "kxapi.Void", false},
      {"CCStopCurrentTask", "kxapi.Void", "kxapi.Void", false},
  };
  // Index 0 is the whole choice, since the file test above requires the first schema to have
  // exactly one service.
  const auto* service = v1_file()->service(0);
  EXPECT_EQ(service->full_name(), "kxapi.KovexAPI");
  // The generated constant has to agree with the descriptor, because gRPC builds call paths from
  // it, such as "/kxapi.KovexAPI/Version". Renaming the service or its package would cut off
  // existing clients even if no message changed.
  EXPECT_EQ(kxapi::KovexAPI::service_full_name(), std::string("kxapi.KovexAPI"));
  expect_methods(service, rows);
}

TEST(Services, KovexAPIV2MethodTable) {
  // Must hold before service(0) is taken, as the file test counts services for the first schema
  // only.
  ASSERT_EQ(v2_file()->service_count(), 1);
  const auto* service = v2_file()->service(0);
  EXPECT_EQ(service->full_name(), "kxapiv2.KovexAPIV2");
  // ListenResourceChange is the single streaming method: one Void request opens it and the server
  // may send any number of notices. ManagedResources answers once.
  expect_methods(service, {
                              {"ListenResourceChange", "kxapi.Void", "kxapiv2.ResourceChangeInfo", true},
                              {"ManagedResources", "kxapi.Void", "kxapiv2.ManagedResourcesInfo", false},
                          });
}

// The generated service bases answer "unimplemented" until a server overrides them.
TEST(Services, GeneratedBasesAnswerUnimplemented) {
  // This context belongs to no call. That is enough here, because the generated bases return their
  // status without using the arguments, which is also why ListenResourceChange below can be given
  // a null writer.
  grpc::ServerContext context;
  kxapi::KovexAPI::Service v1;
  kxapi::VersionRequest version_request;
  kxapi::VersionReply version_reply;
  EXPECT_EQ(v1.Version(&context, &version_request, &version_reply).error_code(), grpc::StatusCode::UNIMPLEMENTED);

  kxapiv2::KovexAPIV2::Service v2;
  kxapi::Void request;
  kxapiv2::ManagedResourcesInfo reply;
  EXPECT_EQ(v2.ManagedResources(&context, &request, &reply).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(v2.ListenResourceChange(&context, &request, nullptr).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
