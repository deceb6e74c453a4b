' Fixed and dynamic arrays: ReDim, Erase and where Dim takes effect
Option Explicit
Dim fixed(2), dynamic(), i, n

' A fixed array cannot be resized, with or without Preserve.
On Error Resume Next
ReDim fixed(5)
Console.WriteLine "redim fixed: " & Err.Number & " " & Err.Description & ", bounds " & UBound(fixed)
Err.Clear
ReDim Preserve fixed(5)
Console.WriteLine "redim preserve fixed: " & Err.Number
Err.Clear
On Error GoTo 0

' Erase clears a fixed array and keeps its bounds.
fixed(1) = "one"
Erase fixed
Console.WriteLine "erased fixed: " & UBound(fixed) & " " & IsEmpty(fixed(1))

' Erase frees a dynamic array: its bounds are gone until the next ReDim.
ReDim dynamic(3)
dynamic(3) = "three"
Erase dynamic
On Error Resume Next
n = UBound(dynamic)
Console.WriteLine "erased dynamic: " & Err.Number & " " & Err.Description
Err.Clear
On Error GoTo 0
ReDim dynamic(1)
Console.WriteLine "redim after erase: " & UBound(dynamic) & " " & IsEmpty(dynamic(1))

' Dim is a declaration: it takes effect once at the scope's entry, not on each pass of a loop,
' and the array can be used above the statement.
Function Passes()
  early(0) = "set before the Dim line"
  For i = 1 To 3
    Dim counts(1), early(0)
    counts(0) = counts(0) + 1
  Next
  Passes = counts(0) & " " & early(0)
End Function
Console.WriteLine "dim in loop: " & Passes()
Console.WriteLine "again: " & Passes()

Sub Resize()
  Dim local(1)
  ReDim local(4)
End Sub
On Error Resume Next
Resize
Console.WriteLine "redim local fixed: " & Err.Number
Err.Clear
On Error GoTo 0

' A copy of a fixed array is an ordinary value.
Dim copy
copy = fixed
ReDim copy(4)
Console.WriteLine "copy resized: " & UBound(copy) & " " & UBound(fixed)

ReDim fixed(1)
