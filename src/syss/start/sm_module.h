// The storage manager joined to the error module: the start-up routine that
// installs the reporter raising each storage manager code as an error.
#pragma once

// Once only: ERROR_init_module_no_log_file, SM_init with the reporter that
// raises each code through ERROR_raise (collapsing the run when another
// reporter is already installed), and the decode table for 900..949.
void SM_init_module();
