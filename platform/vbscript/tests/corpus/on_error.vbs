' On Error Resume Next, Err, and how errors travel between procedures.
Dim x

Sub Inner
  x = 1 / 0
  Console.WriteLine "not reached: Inner has no handler"
End Sub

Sub Outer
  On Error Resume Next
  Inner
  Console.WriteLine "outer goes on after " & Err.Number & " " & Err.Description
End Sub

Sub Handled
  On Error Resume Next
  Err.Raise 9
End Sub

Outer
Console.WriteLine "Err after Outer returned " & Err.Number

On Error Resume Next
x = CInt("abc")
Console.WriteLine Err.Number & " " & Err.Description & " / " & Err.Source
Err.Clear
Console.WriteLine "cleared " & Err.Number & " [" & Err.Description & "]"

Err.Raise 1000
Console.WriteLine "custom " & Err.Number & " " & Err.Description
Err.Raise vbObjectError + 5, "MySource", "My text"
Console.WriteLine "object error " & Err.Number & " " & Err.Source & " " & Err.Description

Err.Number = 11
Console.WriteLine "set number " & Err & " " & Err.Description
On Error GoTo 0
Console.WriteLine "GoTo 0 clears " & Err.Number

Handled
Console.WriteLine "handled inside " & Err.Number

' A failing If condition goes on with the first statement of its block.
On Error Resume Next
If 1 / 0 Then
  Console.WriteLine "inside the If"
Else
  Console.WriteLine "else branch"
End If
Console.WriteLine "after If " & Err.Number

' Each statement of a line is its own step.
Err.Clear
x = 1 / 0 : Console.WriteLine "next statement on the line runs"
On Error GoTo 0

' MsgBox and InputBox are not for servers; GetObject makes nothing.
On Error Resume Next
MsgBox "hello"
Console.WriteLine "MsgBox " & Err.Number & " " & Err.Description
Err.Clear
x = InputBox("name?")
Console.WriteLine "InputBox " & Err.Number
Err.Clear
Set x = GetObject("winmgmts:")
Console.WriteLine "GetObject " & Err.Number & " " & Err.Description
Err.Clear
Set x = CreateObject("No.Such.Thing")
Console.WriteLine "CreateObject " & Err.Number
