' Procedures: ByVal and ByRef, array elements by reference, Exit Sub/Function/Property,
' indexed properties, arrays as values, Public and Private at the global level, main.
Public shared : shared = "shared"
Private hidden : hidden = "hidden"
Private Const Limit = 3
Stop

Sub Bump(ByRef counter, ByVal copy)
  counter = counter + 1
  copy = copy + 1
End Sub

Dim c, k, arr(2)
c = 1 : k = 1
Bump c, k
Console.WriteLine "byref " & c & " byval " & k
arr(1) = 10
Bump arr(1), 0
Console.WriteLine "element by reference " & arr(1)

Function FirstOver(values, limit)
  Dim v
  FirstOver = -1
  For Each v In values
    If v > limit Then
      FirstOver = v
      Exit Function
    End If
  Next
End Function
Console.WriteLine "first over " & FirstOver(Array(1, 5, 9), Limit)

Sub Early(flag)
  If flag Then Exit Sub
  Console.WriteLine "not early"
End Sub
Early True
Early False

' Arrays are values: the copy does not follow the original.
Function Doubled(a)
  Dim i, r
  r = a
  For i = 0 To UBound(r) : r(i) = r(i) * 2 : Next
  Doubled = r
End Function
Dim src, dst
src = Array(1, 2, 3)
dst = Doubled(src)
Console.WriteLine Join(src, ",") & " / " & Join(dst, ",")

Class Grid
  Private cells(2, 2)
  Public Property Get Cell(r, c)
    Cell = cells(r, c)
  End Property
  Public Property Let Cell(r, c, value)
    If value = "" Then Exit Property
    cells(r, c) = value
  End Property
End Class
Dim g : Set g = New Grid
g.Cell(1, 2) = "x"
g.Cell(0, 0) = ""
Console.WriteLine "cell [" & g.Cell(1, 2) & "][" & g.Cell(0, 0) & "]"

' A dictionary walked with For Each and its items by key.
Dim d, key
Set d = CreateObject("Scripting.Dictionary")
d.Add "b", 2
d.Add "a", 1
For Each key In d
  Console.WriteLine key & "=" & d(key)
Next
d("c") = 3
Console.WriteLine "count " & d.Count & " " & d.Exists("c")

' Recursion with local state per call.
Function Fib(n)
  If n < 2 Then Fib = n Else Fib = Fib(n - 1) + Fib(n - 2)
End Function
Console.WriteLine "fib " & Fib(15)

Sub Main
  Console.WriteLine "main runs last: " & shared & " " & hidden
End Sub
Console.WriteLine "global code done"
