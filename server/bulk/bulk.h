// Bulk user additions and reports: the support layer's set-up with the local identity and the
// queue directories. Until it is built, a weak default beside the spine (server/spine/stubs.cpp)
// reports success.
#pragma once

int BulkInit(const char* localNode, const char* localIP, const char* inDir, const char* outDir);
