// Mailing lists: what the spine's daily maintenance asks of them. Until the lists are built, weak
// defaults beside the spine (server/spine/stubs.cpp) do nothing.
#pragma once

void ReleaseBulkFiles();  // the day's bulk files go out
void ScanDigests();       // digests that are due are built and queued
