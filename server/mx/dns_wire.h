// The DNS message format of the resolver: building a query and parsing a reply datagram.
// Neither touches anything but its arguments, so a fuzzer can drive the parser on its own.
//
// DnsParseMessage reads a whole reply: the header, the questions and every record of the
// answer, authority and additional sections. Every length is checked against the datagram,
// compression pointers are followed only backward (each one before the last), names are capped
// at 255 octets, and the section counts must fit in what the datagram can hold. Names come out
// as text without a trailing dot ("" for the root); a name whose labels hold a "." or bytes that
// are not printable ASCII is marked unclean and must not be used as a host name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : uint16_t {
  DNS_TYPE_A = 1,
  DNS_TYPE_NS = 2,
  DNS_TYPE_CNAME = 5,
  DNS_TYPE_SOA = 6,
  DNS_TYPE_MX = 15,
  DNS_CLASS_IN = 1,
};

enum : uint16_t {
  DNS_FLAG_QR = 0x8000,
  DNS_FLAG_TC = 0x0200,
  DNS_OPCODE_MASK = 0x7800,
  DNS_RCODE_MASK = 0x000f,
};

enum : int {
  DNS_RCODE_OK = 0,
  DNS_RCODE_FORMERR = 1,
  DNS_RCODE_SERVFAIL = 2,
  DNS_RCODE_NXDOMAIN = 3,
};

enum : size_t { DNS_MAX_NAME = 255 };  // octets of a name in wire form

struct DnsRecord {
  std::string name;      // owner
  bool clean = false;    // owner (and target, for CNAME and MX) are plain host names
  uint16_t type = 0;
  uint16_t cls = 0;
  uint32_t ttl = 0;
  uint32_t address = 0;  // type A: the four bytes as they stand in the message (network order)
  uint16_t preference = 0;  // type MX
  std::string target;    // type CNAME: canonical name; type MX: exchanger ("" for "MX 0 .")
};

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  std::string qname;     // the first question
  bool qclean = false;
  uint16_t qtype = 0, qclass = 0;
  std::vector<DnsRecord> answers, authority, additional;
  size_t length = 0;     // bytes the message took (stray bytes may follow it)
};

// Results of DnsParseMessage.
enum : int {
  DNS_PARSE_OK = 0,
  DNS_PARSE_BAD_HEADER = 1,  // not even the header and the questions could be read
  DNS_PARSE_BAD_BODY = 2,    // header and questions are in `out`; a record is malformed
};

int DnsParseMessage(const uint8_t* data, size_t length, DnsMessage* out);

// Builds a standard query with recursion desired for `name` (dots between labels, an optional
// trailing dot) and `qtype` into buf. Returns its length, or 0 when the name is empty, has an
// empty label or one over 63 octets, is longer than 255 octets or holds a byte that is not
// printable ASCII, or when buf is too small.
size_t DnsBuildQuery(uint16_t id, const char* name, uint16_t qtype, uint8_t* buf, size_t size);

// True when `name` can be sent in a query (the checks of DnsBuildQuery).
bool DnsValidName(const char* name);
