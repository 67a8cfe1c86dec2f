#include "cmd/root.h"

#ifdef ORV_JEMALLOC
// The relay's allocator settings, read by jemalloc when the process starts: a
// background thread returns freed pages to the system about a second after they
// were freed, so memory that held a large backlog goes back once it is drained.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

int main(int argc, char** argv) { return cmd::Execute(argc, argv); }
