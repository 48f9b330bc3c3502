// Inside the core only: what the start-up sequence hands to timer 1's job table.
#pragma once

// The ConnectionTime setting (seconds, already clamped) that GetConnectionTime returns.
void SetConnectionTimeSetting(int seconds);
// Forgets the tick guard, the periods' clocks and the router switch (start of StartServer).
void ResetJobs();
