// Preloaded into zelhost by the signal test: starts four threads before main,
// as a threaded BLAS does when it loads, each with no signal blocked, so the
// kernel may hand a process-directed SIGINT or SIGTERM to any of them.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

void* idle(void*) {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (;;) ::pause();  // returns after each handler that ran here
}

__attribute__((constructor)) void start_threads() {
    for (int i = 0; i < 4; ++i) {
        pthread_t t;
        if (pthread_create(&t, nullptr, idle, nullptr) == 0) pthread_detach(t);
    }
}

}  // namespace
