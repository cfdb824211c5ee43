// The start-up work of the service: the four background jobs queued on
// `thread_pool()` and the two long-lived threads. Called once from main.
#pragma once

void queue_startup_jobs();
void start_long_lived_threads();
