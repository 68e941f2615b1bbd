// How many threads a part of the core may usefully run at once.
#pragma once

// The cores this process may run on (taskset, containers), not the machine's;
// at least 1.
unsigned usableCores();
