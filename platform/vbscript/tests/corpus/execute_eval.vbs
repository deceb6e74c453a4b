' Execute runs in the current scope, ExecuteGlobal in the global one, Eval gives a value,
' GetRef a callable reference.
Dim g
g = "global"

Sub Scopes
  Dim g
  g = "local"
  Execute "g = g & "" changed by Execute"""
  Console.WriteLine g
  ExecuteGlobal "g = g & "" changed by ExecuteGlobal"""
  Console.WriteLine g
  Execute "Dim fresh : fresh = 5"
  Console.WriteLine "fresh " & Eval("fresh * 2")
End Sub
Scopes
Console.WriteLine g

ExecuteGlobal "Function Square(x) : Square = x * x : End Function"
Console.WriteLine "square " & Square(7)
Execute "Class Made : Public Tag : End Class"
Dim m : Set m = New Made
m.Tag = "made by Execute"
Console.WriteLine m.Tag

' In Eval "=" compares.
Dim x : x = 3
Console.WriteLine Eval("x = 3") & " " & Eval("x = 4") & " " & TypeName(Eval("x & """""))
Eval "Console.WriteLine(""Eval calls too"")"

Function Twice(v)
  Twice = v * 2
End Function
Sub Show(v)
  Console.WriteLine "show " & v
End Sub
Dim f, h
Set f = GetRef("twice")
Set h = GetRef("Show")
Console.WriteLine "getref " & f(21)
h "via reference"
Call h("called")

' Broken text raises in the caller, where On Error sees it.
On Error Resume Next
Execute "x = "
Console.WriteLine "broken Execute " & Err.Number & " " & Err.Description
Err.Clear
x = Eval("1 +* 2")
Console.WriteLine "broken Eval " & Err.Number & " " & Err.Description
Err.Clear
Execute "Err.Raise 1234, ""inside"", ""raised inside"""
Console.WriteLine "raised " & Err.Number & " " & Err.Source & " " & Err.Description
Err.Clear
Set f = GetRef("NoSuchProcedure")
Console.WriteLine "GetRef unknown " & Err.Number
