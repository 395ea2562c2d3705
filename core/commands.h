// The core program's own commands beside running a unit: making a unit file and showing what
// a result or unit file holds.
#pragma once

// calyxa-core make-unit --size L --temperature T (--sweeps N | --seconds S [--rate U])
//                       [--thermalise N] [--interval N] [--seed N] --out FILE
// Writes a unit file. 0; 2 for a wrong command line or parameters that make no unit; 1 when
// the file cannot be written.
int CoreMakeUnit(int argc, char** argv);

// calyxa-core inspect FILE [--unit UNITFILE]
// Prints the parameters of a unit file or the physics of a result file; with --unit, also
// whether the result is a valid answer to that unit. 0; 1 for an unreadable, damaged or (with
// --unit) invalid file; 2 for a wrong command line.
int CoreInspect(int argc, char** argv);
