/*
 * Holds the pass's reading threads and waits for their end.
 */
#include "parallel/passThreads.h"

#include <algorithm>

PassThreads passThreads;

void joinReadingThreads() {
    // Joining a never-started thread would throw.
    if (passThreads.reader.joinable()) passThreads.reader.join();
    for (std::thread& converter : passThreads.converters) {
        if (converter.joinable()) converter.join();
    }
}
