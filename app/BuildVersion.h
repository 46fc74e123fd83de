#pragma once

// The build string (v<major>.<minor>-<commits>-g<revision>) that --version
// prints and generated files carry.
const char* buildVersion();
