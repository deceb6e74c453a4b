' Every statement form outside classes.
Option Explicit
Dim i, j, s, a(2, 1), b, n
Const Greeting = "hi", Answer = 42, Negative = -1.5

' If: block, ElseIf, Else, single line with Else, nested single line
For i = 1 To 4
  If i = 1 Then
    s = "one"
  ElseIf i = 2 Then
    s = "two"
  Else
    s = "many"
  End If
  If i Mod 2 = 0 Then s = s & " even" Else s = s & " odd"
  If i > 3 Then If i = 4 Then s = s & " four"
  Console.WriteLine s
Next

' Select Case with lists, strings and Case Else
For Each s In Array("b", "x", 3, "3")
  Select Case s
    Case "a", "b"
      Console.WriteLine "a or b"
    Case "3"
      Console.WriteLine "three"
    Case Else
      Console.WriteLine "else " & s
  End Select
Next

' For with Step, down, and an empty range
s = ""
For i = 10 To 1 Step -3 : s = s & i & " " : Next
Console.WriteLine s
s = ""
For i = 0 To 1 Step 0.5 : s = s & i & " " : Next
Console.WriteLine s
For i = 5 To 1
  Console.WriteLine "never"
Next
Console.WriteLine "after empty loop i=" & i

' Do loops in all four forms, While ... Wend, Exit Do and Exit For
n = 0 : Do While n < 3 : n = n + 1 : Loop : Console.WriteLine "do while " & n
n = 0 : Do Until n = 3 : n = n + 1 : Loop : Console.WriteLine "do until " & n
n = 0 : Do : n = n + 1 : Loop While n < 3 : Console.WriteLine "loop while " & n
n = 10 : Do : n = n + 1 : Loop Until True : Console.WriteLine "loop until " & n
n = 0 : While n < 5 : n = n + 2 : Wend : Console.WriteLine "wend " & n
n = 0
Do
  n = n + 1
  If n = 7 Then Exit Do
Loop
Console.WriteLine "exit do " & n
For i = 1 To 100
  For j = 1 To 100
    If j = 3 Then Exit For
  Next
  If i = 2 Then Exit For
Next
Console.WriteLine "exit for " & i & " " & j

' Arrays: two dimensions, ReDim Preserve, Erase, For Each
a(2, 1) = "corner"
Console.WriteLine UBound(a, 1) & " " & UBound(a, 2) & " " & a(2, 1)
ReDim b(1)
b(0) = "x" : b(1) = "y"
ReDim Preserve b(3)
b(3) = "z"
s = ""
For Each n In b : s = s & "[" & n & "]" : Next
Console.WriteLine s
Erase b
Console.WriteLine "erased " & IsArray(b)
ReDim b(2, 2)
Console.WriteLine "redim " & UBound(b, 2)

' Const, With, Call, Set, Nothing
Console.WriteLine Greeting & " " & Answer & " " & Negative
Dim o
Set o = New Holder
With o
  .Value = 5
  .Add 3
  Console.WriteLine "with " & .Value
End With
Call o.Add(2)
Console.WriteLine "call " & o.Value
Set o = Nothing
Console.WriteLine "nothing " & (o Is Nothing)

Class Holder
  Public Value
  Public Sub Add(x)
    Value = Value + x
  End Sub
End Class

' Line continuation and colon-separated statements
s = "con" & _
    "tinued"
Console.WriteLine s : Console.WriteLine "same line"
Rem a comment statement
Console.WriteLine "end" ' trailing comment
