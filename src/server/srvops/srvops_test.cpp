#include "server/srvops/srvops.h"
