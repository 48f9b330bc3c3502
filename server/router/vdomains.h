// Secondary virtual domains: further domains that the server takes mail for, each with a user
// directory of its own. The [VirtualDomains] section of the main configuration file has
// NumDomains slots, NumActualDomains of them in use; slot n holds Domain%d = "symbolic;domain".
// A domain's entries live in the file "Win%04x.Vsd" (n) beside the main configuration file, and
// its files under the main user directory in "vsd%04x/". The set is read once at start
// (VdLoad); the router and the SMTP server's recipient check both ask VirtualDomainOf.
// Functions returning int return non-zero for success.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

struct VirtualDomain {
  std::string symbolic;    // the name the dialogs show
  std::string name;        // the domain name
  int slot = 0;            // its slot number
  std::string configFile;  // its "Win%04x.Vsd"
};

// Reads the domains of `cfg` (the main configuration file) in slot order: empty slots are
// skipped, every other slot up to NumDomains is examined until NumActualDomains have been loaded.
// A malformed slot is logged and left out, the others still load; the result fails when any
// slot was malformed, with the text of the first in (err, errSize).
int LoadVirtualDomains(char* err, size_t errSize, const char* cfg);
// The spine's start-up step: LoadVirtualDomains on the ConfigFile.
int VdLoad(char* err, size_t errSize);
// Forgets the loaded domains (tests; shutdown).
void VirtualDomainsClear();
const std::vector<VirtualDomain>& VirtualDomainsLoaded();

// The loaded domains one by one: *cursor starts at 0. Returns the slot, or -1 at the end; the
// names go into the buffers that are given.
int FirstVirtualDomain(int* cursor, char* symbolic, size_t symSize, char* name, size_t nameSize);
int NextVirtualDomain(int* cursor, char* symbolic, size_t symSize, char* name, size_t nameSize);

// "Win%04x.Vsd" of `slot` in the directory of the main configuration file.
std::string VirtualDomainFile(int slot, const char* mainConfig);
// "vsd%04x/" of `slot` under the main user directory (which ends in "/").
std::string VirtualDomainUserDir(int slot, const char* mainUserDir);

// The first loaded domain under which `address` is local (normalised with the domain's name as
// the local node, `localIP`, and no alias lists), with the address as normalised there. False
// when none takes it.
bool VirtualDomainOf(const char* address, const char* localIP, VirtualDomain* domain,
                     std::string* normalised);
