// libFuzzer target for the resolver's reply parser: any byte string is parsed as a reply (and
// what follows a whole message is parsed again, to reach the parser from many offsets). A parse must end, never read outside the input, and give names and lengths
// within their bounds; anything else aborts.
#include <cstdint>
#include <cstdlib>

#include "server/mx/dns_wire.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

void CheckName(const std::string& name) { Check(name.size() <= 253); }

void CheckRecords(const std::vector<DnsRecord>& records, size_t count) {
  Check(records.size() == count);
  for (const DnsRecord& rr : records) {
    CheckName(rr.name);
    CheckName(rr.target);
    if (rr.type == DNS_TYPE_MX || rr.type == DNS_TYPE_CNAME) Check(!rr.clean || rr.target.find("..") == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t off = 0;
  for (int round = 0; round < 8 && off < size; round++) {
    DnsMessage msg;
    int status = DnsParseMessage(data + off, size - off, &msg);
    Check(status == DNS_PARSE_OK || status == DNS_PARSE_BAD_HEADER || status == DNS_PARSE_BAD_BODY);
    if (status == DNS_PARSE_BAD_HEADER) break;
    CheckName(msg.qname);
    if (status != DNS_PARSE_OK) break;
    CheckRecords(msg.answers, msg.ancount);
    CheckRecords(msg.authority, msg.nscount);
    CheckRecords(msg.additional, msg.arcount);
    Check(msg.length >= 12 && msg.length <= size - off);
    off += msg.length;
  }
  // The query builder on the same bytes taken as a name.
  std::string name(reinterpret_cast<const char*>(data), size < 300 ? size : 300);
  uint8_t query[512];
  size_t n = DnsBuildQuery(1, name.c_str(), DNS_TYPE_MX, query, sizeof query);
  if (n > 0) {
    DnsMessage back;
    Check(DnsParseMessage(query, n, &back) == DNS_PARSE_OK && back.qclean);
  }
  return 0;
}
