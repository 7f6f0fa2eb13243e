// How many cores the machine has, as the threads of a run are sized.
#pragma once

namespace uprightify {

// The cores online, read once: the C library reads them from a file by
// name, which the part of a run that reads the document cannot open. So
// the first call is made before it is locked in.
unsigned cores();

}  // namespace uprightify
