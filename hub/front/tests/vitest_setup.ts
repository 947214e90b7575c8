// The suite runs beside the native tests on as few as two cores, where a
// lazily loaded screen can take seconds to arrive: the library's waits
// get room for that, and a wait that never ends still fails.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 15_000 });
