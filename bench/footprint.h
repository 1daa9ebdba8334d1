// What the bus costs when it does nothing, and what a backlog costs.
#pragma once

// Runs a started core with four idle subscribers for `seconds` and prints the
// process's CPU use as a share of one core. Returns false if it could not run.
bool MeasureIdle(double seconds);

// Queues `events` 64-byte events behind a subscriber that blocks in Write and
// prints the growth of resident memory per queued event, and its ratio to the
// record and payload bytes. Returns false if it could not run.
bool MeasureQueueMemory(long events);
