#pragma once
// Numbers shared by the resource script and the code.
#define IDB_REFRESH 201
#define IDB_REFRESH_DISABLED 202
