// Binds the ONVIF glue to the board core object (start-up); null unbinds.
#pragma once

class qbrx_imp;
void onvif_bind_qbrx(qbrx_imp* board);
