#ifndef PROTOCOL_SFT_H
#define PROTOCOL_SFT_H

// Identity of a Modbus request, repeated in its answer.
struct _sft {
  int slave;     // unit identifier
  int function;  // function code; bit 0x80 marks an error answer
  int t_id;      // transaction identifier
};

#endif
