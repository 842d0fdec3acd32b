#pragma once

// Resource identifiers shared by tuvelu.rc and the Windows backend.
#define TUVELU_IDI_APPLICATION 1
